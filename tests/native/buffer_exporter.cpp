// The test-only module buffer_exporter: the exporter of buffer_exporter.hpp for Python code.
#include "buffer_exporter.hpp"

PyMODINIT_FUNC PyInit_buffer_exporter() {
    return buffer_exporter::init_module();
}
