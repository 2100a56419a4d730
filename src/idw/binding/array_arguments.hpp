// One-dimensional views of native doubles over buffer-protocol exporters, with
// the format walk that validates the exporter's format string.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace idw {

struct ElementDescriptor;

struct StructField {
    const ElementDescriptor* type;
    const char* name;
    uint64_t offset;
};

// The element a buffer must hold. The walk is written against this record;
// the system has a single instance, double_descriptor.
struct ElementDescriptor {
    const char* name;
    const StructField* fields;  // null for a plain element
    uint64_t size;
    uint64_t dim_sizes[8];
    int32_t dim_count;
    char kind;  // 'R' real, 'C' complex, 'I' signed, 'U' unsigned, 'H' character, 'O' object
    uint8_t flag_byte;
    uint32_t flag_word;
};

extern const ElementDescriptor double_descriptor;

// Entry of the position stack that the caller supplies with each view.
struct FormatStackEntry {
    const StructField* field;
    uint64_t parent_offset;
};

// State of one format check; lives on the checking routine's stack.
struct FormatWalkState {
    StructField top_field;
    FormatStackEntry* position;  // field expected next; null once the element is matched
    uint64_t byte_pos;
    uint64_t next_count;
    uint64_t run_count;
    char run_type;  // 0: no pending run
    char run_complex;
    char next_mode;  // '@' native with alignment, '^' native unaligned, '=' standard
    char run_mode;
    char dims_given;
    // Bookkeeping of repeated structures, which bounds the work of any text.
    int32_t struct_depth;
    char rereading;
    uint64_t reread_steps;
};

// 0 with the view filled (validated, or the empty view for None/null), or -1
// with an exception set; after -1 the view holds nothing or has been given back.
int acquire_array_argument(Py_buffer* view, PyObject* obj, FormatStackEntry* stack);

// Gives back a view that holds an export; no effect on an empty or given-back view.
void release_array_argument(Py_buffer* view);

// Walks the format text from ts; returns where the walk ended (the end of the
// text, or just after the '}' closing a structure), or null with ValueError set.
const char* check_buffer_format(FormatWalkState* state, const char* ts);

// Matches the pending run against the expected field. 0, or -1 with ValueError set.
int match_pending_run(FormatWalkState* state);

// Reads a dimension group; *ts points at '(' on entry and after ')' on success.
// 0, or -1 with ValueError set.
int parse_dimension_group(FormatWalkState* state, const char** ts);

// The text standing for a run of type_char in messages.
const char* describe_type_char(char type_char, bool is_complex);

}  // namespace idw
