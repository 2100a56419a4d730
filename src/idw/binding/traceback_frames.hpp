// Traceback frames for failures inside the module: one frame per failing
// function, naming it, its file and the line of the failure.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "method_table.hpp"

namespace idw {

struct CodeObjectEntry {
    PyCodeObject* code;  // strong reference
    int32_t line;
};

// Empty code objects for traceback frames, one per (line, function, file),
// sorted by line. Lives as long as the process; the interpreter lock guards it.
struct CodeObjectCache {
    int32_t count = 0;
    int32_t capacity = 0;
    CodeObjectEntry* entries = nullptr;
};

extern CodeObjectCache code_object_cache;

// With an exception pending: appends one frame (function, file, line) to its
// traceback. Reports nothing of its own.
void add_traceback_frame(const char* function_name, int line, const char* file_name);

// The same for one of the module's own frames.
inline void add_traceback_frame(Site site) {
    const Frame& frame = frame_of(site);
    add_traceback_frame(frame.function, frame.line, source_file_text(frame.file));
}

}  // namespace idw
