// Views of array arguments: a buffer-protocol view is accepted only when it is
// one-dimensional, its format describes exactly one native double per item and
// its items are 8 bytes.
#include "array_arguments.hpp"

#include <climits>
#include <cstdint>
#include <cstring>

namespace idw {

// Shape, strides and sub-offsets of the empty view, and the sub-offsets of an
// accepted view whose exporter gave none. Never written.
Py_ssize_t shared_zeros[8] = {0, 0, 0, 0, 0, 0, 0, 0};
Py_ssize_t shared_minus_ones[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

namespace {

// The element a buffer must hold. The walk is written against this record;
// the system has a single instance, double_descriptor.
struct ElementDescriptor {
    const char* name;
    uint64_t size;
    int32_t dim_count;
    char kind;  // 'R' real, 'C' complex, 'I' signed, 'U' unsigned, 'H' character, 'O' object
};

constexpr ElementDescriptor double_descriptor = {
    .name = "double",
    .size = 8,
    .dim_count = 0,
    .kind = 'R',
};

struct StructField {
    const ElementDescriptor* type;
    uint64_t offset;
};

// The field the walk expects next.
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

// Walks the format text from ts; returns where the walk ended (the end of the
// text, or just after the '}' closing a structure), or null with ValueError set.
const char* check_buffer_format(FormatWalkState* state, const char* ts);

// Matches the pending run against the expected field. 0, or -1 with ValueError set.
int match_pending_run(FormatWalkState* state);

constexpr int view_request_flags = PyBUF_STRIDES | PyBUF_FORMAT;
constexpr uint64_t max_count = 2147483647;
// Offsets are reported as Py_ssize_t; a text describing more bytes than that
// describes no buffer that can exist.
constexpr uint64_t max_byte_pos = PY_SSIZE_T_MAX;
// Structures nest through recursion; real formats nest a handful deep.
constexpr int32_t max_struct_depth = 64;
// Characters that repeated structures may re-read beyond their first reading.
// Repetitions that only cycle through the same states are skipped without
// reading, so only deliberately convoluted texts come near this.
constexpr uint64_t max_reread_steps = uint64_t{1} << 24;

void make_empty_view(Py_buffer* view) {
    view->buf = nullptr;
    view->obj = nullptr;
    view->shape = shared_zeros;
    view->strides = shared_zeros;
    view->suboffsets = shared_minus_ones;
}

void clear_run(FormatWalkState* state) {
    state->run_type = 0;
    state->run_complex = 0;
    state->run_count = 0;
}

int refuse(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return -1;
}

int refuse_offset_overflow() {
    return refuse("Buffer format string places a field beyond the largest possible offset");
}

// Grows byte_pos by n, keeping it a representable offset.
int advance_byte_pos(FormatWalkState* state, uint64_t n) {
    if (n > max_byte_pos - state->byte_pos) {
        return refuse_offset_overflow();
    }
    state->byte_pos += n;
    return 0;
}

// Accounts for characters read again by a repeated structure.
int charge_reread(FormatWalkState* state, uint64_t steps) {
    state->reread_steps += steps;
    if (state->reread_steps > max_reread_steps) {
        return refuse("Buffer format string repeats its structures too often to be checked");
    }
    return 0;
}

char run_kind(char type_char, bool is_complex) {
    switch (type_char) {
    case 'c':
        return 'H';
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
    case 's':
    case 'p':
        return 'I';
    case '?':
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
        return 'U';
    case 'f':
    case 'd':
    case 'g':
        return is_complex ? 'C' : 'R';
    case 'O':
        return 'O';
    default:
        return 0;
    }
}

struct RunLayout {
    uint64_t size;  // 0: the type has no size in this mode
    uint64_t alignment;
};

RunLayout run_layout(char type_char, bool is_complex, char mode) {
    const bool native = mode != '=';
    RunLayout layout{0, 1};
    switch (type_char) {
    case '?':
        layout = {native ? sizeof(bool) : 1, alignof(bool)};
        break;
    case 'c':
    case 'b':
    case 'B':
    case 's':
    case 'p':
        layout = {1, 1};
        break;
    case 'h':
    case 'H':
        layout = {native ? sizeof(short) : 2, alignof(short)};
        break;
    case 'i':
    case 'I':
        layout = {native ? sizeof(int) : 4, alignof(int)};
        break;
    case 'l':
    case 'L':
        layout = {native ? sizeof(long) : 4, alignof(long)};
        break;
    case 'q':
    case 'Q':
        layout = {native ? sizeof(long long) : 8, alignof(long long)};
        break;
    case 'f':
        layout = {sizeof(float), alignof(float)};
        break;
    case 'd':
        layout = {sizeof(double), alignof(double)};
        break;
    case 'g':
        // A long double has no standard size.
        layout = {native ? sizeof(long double) : 0, alignof(long double)};
        break;
    case 'O':
        layout = {sizeof(PyObject*), alignof(PyObject*)};
        break;
    default:
        break;
    }
    if (is_complex) {
        layout.size *= 2;
    }
    return layout;
}

int raise_mismatch(const char* expected_quote, const char* expected, const char* got) {
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", expected_quote, expected,
                 expected_quote, got);
    return -1;
}

int raise_unknown_character(unsigned char c) {
    PyErr_Format(PyExc_ValueError, "Does not understand character buffer dtype format string ('%c')",
                 static_cast<int>(c));
    return -1;
}

// Reads a run of decimal digits at *ts into *value.
int parse_count(const char** ts, uint64_t* value) {
    const char* p = *ts;
    uint64_t n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        if (n > max_count) {
            return refuse("Buffer format string has a count or dimension larger than 2147483647");
        }
        ++p;
    }
    *ts = p;
    *value = n;
    return 0;
}

void start_run(FormatWalkState* state, char type_char, bool is_complex) {
    state->run_type = type_char;
    state->run_complex = is_complex;
    state->run_count = state->next_count;
    state->run_mode = state->next_mode;
}

int element_step(FormatWalkState* state, char type_char, bool is_complex) {
    if (type_char == state->run_type && static_cast<char>(is_complex) == state->run_complex &&
        state->next_mode == state->run_mode && !state->dims_given) {
        // No text is long enough to reach this bound, but a wrapped count would read as 1.
        state->run_count =
            state->next_count > UINT64_MAX - state->run_count ? UINT64_MAX : state->run_count + state->next_count;
    } else {
        if (match_pending_run(state) < 0) {
            return -1;
        }
        start_run(state, type_char, is_complex);
    }
    state->next_count = 1;
    return 0;
}

// What a repetition of a structure depends on and changes, besides byte_pos.
struct WalkMark {
    FormatStackEntry* position;
    uint64_t byte_pos;
    uint64_t next_count;
    uint64_t run_count;
    char run_type;
    char run_complex;
    char next_mode;
    char run_mode;
    char dims_given;
};

WalkMark mark_of(const FormatWalkState* s) {
    return {s->position,    s->byte_pos,  s->next_count, s->run_count, s->run_type,
            s->run_complex, s->next_mode, s->run_mode,   s->dims_given};
}

bool same_walk_state(const WalkMark& m, const FormatWalkState* s) {
    return m.position == s->position && m.next_count == s->next_count && m.run_count == s->run_count &&
           m.run_type == s->run_type && m.run_complex == s->run_complex && m.next_mode == s->next_mode &&
           m.run_mode == s->run_mode && m.dims_given == s->dims_given;
}

// Walks the body of a structure `repeat` times, each time from `body`, and
// returns where the last walk ended (`body` itself when repeat is 0).
//
// A repetition that matches an element changes `position` for good, and once
// the element is matched any further element is refused; so every repetition
// after the first few either fails or holds no element. Those depend only on
// the walk state apart from byte_pos, and add to byte_pos an amount fixed by
// that state. The states they pass through therefore cycle, and whole cycles
// are skipped: the outcome is that of walking every repetition.
const char* repeat_structure(FormatWalkState* state, const char* body, uint64_t repeat) {
    if (repeat == 0) {
        return body;
    }
    if (state->struct_depth >= max_struct_depth) {
        refuse("Buffer format string nests structures more than 64 deep");
        return nullptr;
    }
    ++state->struct_depth;
    const char outer_rereading = state->rereading;

    const char* end = body;
    // Cycle search after Brent: compare with a mark taken at growing intervals.
    WalkMark mark = mark_of(state);
    uint64_t interval = 1;
    uint64_t since_mark = 0;
    bool searching = true;
    for (uint64_t done = 0; done < repeat;) {
        end = check_buffer_format(state, body);
        if (end == nullptr) {
            return nullptr;
        }
        ++done;
        state->rereading = 1;
        if (!searching || done == repeat) {
            continue;
        }
        ++since_mark;
        if (same_walk_state(mark, state)) {
            const uint64_t cycles = (repeat - done) / since_mark;
            const uint64_t per_cycle = state->byte_pos - mark.byte_pos;
            uint64_t skipped_bytes = 0;
            if (__builtin_mul_overflow(cycles, per_cycle, &skipped_bytes) ||
                advance_byte_pos(state, skipped_bytes) < 0) {
                if (!PyErr_Occurred()) {
                    refuse_offset_overflow();
                }
                return nullptr;
            }
            done += cycles * since_mark;
            searching = false;
        } else if (since_mark == interval) {
            mark = mark_of(state);
            interval *= 2;
            since_mark = 0;
        }
    }

    state->rereading = outer_rereading;
    --state->struct_depth;
    return end;
}

// At 'T': returns where the outer walk goes on, or null.
const char* structure_step(FormatWalkState* state, const char* ts) {
    const uint64_t repeat = state->next_count;
    state->next_count = 1;
    if (ts[1] != '{') {
        refuse("Buffer acquisition: Expected '{' after 'T'");
        return nullptr;
    }
    if (match_pending_run(state) < 0) {
        return nullptr;
    }
    clear_run(state);
    return repeat_structure(state, ts + 2, repeat);
}

bool is_group_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The checks after an accepted format: the item size, then what callers read.
int check_item_size(const Py_buffer* view) {
    const ElementDescriptor& expected = double_descriptor;
    if (view->itemsize != static_cast<Py_ssize_t>(expected.size)) {
        PyErr_Format(PyExc_ValueError, "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                     view->itemsize, view->itemsize > 1 ? "s" : "", expected.name,
                     static_cast<Py_ssize_t>(expected.size), expected.size > 1 ? "s" : "");
        return -1;
    }
    // Exporters that break the protocol: callers read shape[0] and the data.
    if (view->shape == nullptr) {
        return refuse("Buffer exporter gave no shape for a one-dimensional view");
    }
    if (view->buf == nullptr) {
        return refuse("Buffer exporter gave no data pointer");
    }
    return 0;
}

int check_view(Py_buffer* view) {
    if (view->ndim != 1) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 1, view->ndim);
        return -1;
    }

    // The formats NumPy exports for a float64 array are accepted by the walk
    // as they stand; answering them at once keeps the walk off the common call.
    const char* format = view->format;
    const bool plain_double =
        format != nullptr &&
        ((format[0] == 'd' && format[1] == 0) ||
         ((format[0] == '<' || format[0] == '=' || format[0] == '@') && format[1] == 'd' && format[2] == 0));
    if (plain_double) {
        return check_item_size(view);
    }

    FormatStackEntry expected = {};
    FormatWalkState state = {
        .top_field = {.type = &double_descriptor, .offset = 0},
        .position = &expected,
        .byte_pos = 0,
        .next_count = 1,
        .run_count = 0,
        .run_type = 0,
        .run_complex = 0,
        .next_mode = '@',
        .run_mode = '@',
        .dims_given = 0,
        .struct_depth = 0,
        .rereading = 0,
        .reread_steps = 0,
    };
    // The walk starts at the top field, which lives in the state.
    expected = {.field = &state.top_field, .parent_offset = 0};
    // A missing format means unsigned bytes.
    const char* end = check_buffer_format(&state, view->format != nullptr ? view->format : "B");
    if (end == nullptr) {
        return -1;
    }
    return check_item_size(view);
}

// The text standing for a run of type_char in messages.
const char* describe_type_char(char type_char, bool is_complex) {
    switch (type_char) {
    case '?':
        return "'bool'";
    case 'c':
        return "'char'";
    case 'b':
        return "'signed char'";
    case 'B':
        return "'unsigned char'";
    case 'h':
        return "'short'";
    case 'H':
        return "'unsigned short'";
    case 'i':
        return "'int'";
    case 'I':
        return "'unsigned int'";
    case 'l':
        return "'long'";
    case 'L':
        return "'unsigned long'";
    case 'q':
        return "'long long'";
    case 'Q':
        return "'unsigned long long'";
    case 'f':
        return is_complex ? "'complex float'" : "'float'";
    case 'd':
        return is_complex ? "'complex double'" : "'double'";
    case 'g':
        return is_complex ? "'complex long double'" : "'long double'";
    case 'O':
        return "Python object";
    case 's':
    case 'p':
        return "a string";
    case 0:
        return "end";
    default:
        return "unparsable format string";
    }
}

int match_pending_run(FormatWalkState* state) {
    if (state->run_type == 0) {
        return 0;
    }
    // Described only for a message: the accepted path never needs the text.
    auto got = [state] {
        return describe_type_char(state->run_type, state->run_complex);
    };
    if (state->position == nullptr) {
        return raise_mismatch("", "end", got());
    }
    const StructField* field = state->position->field;
    const ElementDescriptor* expected = field->type;

    const RunLayout layout = run_layout(state->run_type, state->run_complex, state->run_mode);
    if (state->run_mode == '@') {
        const uint64_t misalignment = state->byte_pos % layout.alignment;
        if (misalignment != 0 && advance_byte_pos(state, layout.alignment - misalignment) < 0) {
            return -1;
        }
    }
    if (run_kind(state->run_type, state->run_complex) != expected->kind || layout.size == 0 ||
        layout.size != expected->size) {
        return raise_mismatch("'", expected->name, got());
    }
    const uint64_t expected_offset = state->position->parent_offset + field->offset;
    if (state->byte_pos != expected_offset) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch; next field is at offset %zd but %zd expected",
                     static_cast<Py_ssize_t>(state->byte_pos), static_cast<Py_ssize_t>(expected_offset));
        return -1;
    }
    if (advance_byte_pos(state, expected->size) < 0) {
        return -1;
    }
    state->position = nullptr;
    if (state->run_count != 1) {
        return raise_mismatch("", "end", got());
    }
    clear_run(state);
    return 0;
}

// Reads a dimension group; *tsp points at '(' on entry and after ')' on success.
// 0, or -1 with ValueError set.
int parse_dimension_group(FormatWalkState* state, const char** tsp) {
    if (state->next_count != 1) {
        return refuse("Cannot handle repeated arrays in format string");
    }
    if (match_pending_run(state) < 0) {
        return -1;
    }
    if (state->position == nullptr) {
        // Nothing is left to compare the group with.
        return raise_mismatch("", "end", "a dimension group");
    }
    const ElementDescriptor* expected = state->position->field->type;

    const char* ts = *tsp + 1;
    int dims_read = 0;
    while (*ts != 0 && *ts != ')') {
        if (is_group_space(*ts)) {
            ++ts;
            continue;
        }
        if (*ts < '0' || *ts > '9') {
            return raise_unknown_character(static_cast<unsigned char>(*ts));
        }
        uint64_t dimension = 0;
        if (parse_count(&ts, &dimension) < 0) {
            return -1;
        }
        if (dims_read < INT_MAX) {
            ++dims_read;
        }
        if (*ts == ',') {
            ++ts;
        } else if (*ts != ')' && *ts != 0) {
            PyErr_Format(PyExc_ValueError, "Expected a comma in format string, got '%c'",
                         static_cast<int>(static_cast<unsigned char>(*ts)));
            return -1;
        }
    }
    if (dims_read != expected->dim_count) {
        PyErr_Format(PyExc_ValueError, "Expected %d dimension(s), got %d", expected->dim_count, dims_read);
        return -1;
    }
    if (*ts != ')') {
        return refuse("Unexpected end of format string, expected ')'");
    }
    state->dims_given = 1;
    state->next_count = 1;
    *tsp = ts + 1;
    return 0;
}

const char* check_buffer_format(FormatWalkState* state, const char* ts) {
    const char* charged_to = ts;
    for (;;) {
        if (state->rereading) {
            if (charge_reread(state, static_cast<uint64_t>(ts - charged_to) + 1) < 0) {
                return nullptr;
            }
            charged_to = ts;
        }
        const unsigned char c = static_cast<unsigned char>(*ts);
        switch (c) {
        case 0:
            if (match_pending_run(state) < 0) {
                return nullptr;
            }
            if (state->position != nullptr) {
                raise_mismatch("'", state->position->field->type->name, "end");
                return nullptr;
            }
            return ts;
        case ' ':
        case '\n':
        case '\r':
            ++ts;
            break;
        case '@':
        case '=':
        case '^':
            state->next_mode = static_cast<char>(c);
            ++ts;
            break;
        case '<':
            state->next_mode = '=';  // little-endian platform
            ++ts;
            break;
        case '>':
        case '!':
            refuse("Big-endian buffer not supported on little-endian compiler");
            return nullptr;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            if (parse_count(&ts, &state->next_count) < 0) {
                return nullptr;
            }
            break;
        case '?':
        case 'B':
        case 'H':
        case 'I':
        case 'L':
        case 'O':
        case 'Q':
        case 'b':
        case 'c':
        case 'd':
        case 'f':
        case 'g':
        case 'h':
        case 'i':
        case 'l':
        case 'p':
        case 'q':
            if (element_step(state, static_cast<char>(c), false) < 0) {
                return nullptr;
            }
            ++ts;
            break;
        case 'Z':
            if (ts[1] != 'f' && ts[1] != 'd' && ts[1] != 'g') {
                PyErr_Format(PyExc_ValueError, "Unexpected format string character: '%c'", static_cast<int>('Z'));
                return nullptr;
            }
            if (element_step(state, ts[1], true) < 0) {
                return nullptr;
            }
            ts += 2;
            break;
        case 's':
            // A string is one run of its own, however many characters it counts.
            if (match_pending_run(state) < 0) {
                return nullptr;
            }
            start_run(state, 's', false);
            state->next_count = 1;
            ++ts;
            break;
        case 'x':
            if (match_pending_run(state) < 0 || advance_byte_pos(state, state->next_count) < 0) {
                return nullptr;
            }
            state->next_count = 1;
            clear_run(state);
            ++ts;
            break;
        case ':': {
            const char* closing = std::strchr(ts + 1, ':');
            if (closing == nullptr) {
                refuse("Unexpected end of format string, expected ':' closing a field name");
                return nullptr;
            }
            ts = closing + 1;
            break;
        }
        case 'T':
            ts = structure_step(state, ts);
            if (ts == nullptr) {
                return nullptr;
            }
            charged_to = ts;  // the structure's walks have accounted for themselves
            break;
        case '}':
            if (state->struct_depth == 0) {
                refuse("Unexpected '}' in format string: no structure is open here");
                return nullptr;
            }
            if (match_pending_run(state) < 0) {
                return nullptr;
            }
            clear_run(state);
            return ts + 1;
        case '(':
            if (parse_dimension_group(state, &ts) < 0) {
                return nullptr;
            }
            break;
        default:
            raise_unknown_character(c);
            return nullptr;
        }
    }
}

}  // namespace

int acquire_array_argument(Py_buffer* view, PyObject* obj) {
    if (obj == nullptr || obj == Py_None) {
        make_empty_view(view);
        return 0;
    }
    view->buf = nullptr;
    if (PyObject_GetBuffer(obj, view, view_request_flags) < 0) {
        make_empty_view(view);
        return -1;
    }
    if (check_view(view) < 0) {
        release_array_argument(view);
        return -1;
    }
    if (view->suboffsets == nullptr) {
        view->suboffsets = shared_minus_ones;
    }
    return 0;
}

void release_array_argument(Py_buffer* view) {
    // obj as well as buf: an exporter may grant a view without a data pointer.
    if (view->buf == nullptr && view->obj == nullptr) {
        return;
    }
    if (view->suboffsets == shared_minus_ones) {
        view->suboffsets = nullptr;
    }
    PyBuffer_Release(view);
}

}  // namespace idw
