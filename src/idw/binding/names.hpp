// The module's name constants: created once at module execution, hashes computed.
#pragma once

namespace idw {

enum NameId : int {
    // parameter names
    NAME_self,
    NAME_nx,
    NAME_nt,
    NAME_p,
    NAME_xt,
    NAME_n,
    NAME_x,
    NAME_jac,
    NAME_kx,
    NAME_vorn_state,
    // method names
    NAME_setup,
    NAME_compute_jac,
    NAME_compute_jac_derivs,
    NAME_reduce_fernic,
    NAME_setstate_fernic,
    // qualified names
    NAME_qual_setup,
    NAME_qual_compute_jac,
    NAME_qual_compute_jac_derivs,
    NAME_qual_reduce_fernic,
    NAME_qual_setstate_fernic,
    // module path and file names
    NAME_module_path,
    NAME_file_module,
    NAME_file_stringsource,
    // attribute names
    NAME_PyIDW,
    NAME_np,
    NAME_numpy,
    NAME_spec,
    NAME_initializing,
    NAME_test,
    NAME_getstate,
    NAME_reduce,
    NAME_reduce_ex,
    NAME_setstate,
    NAME_set_name,
    NAME_name,
    NAME_builtins_attr,
    NAME_TypeError,
    NAME_MemoryError,
    NAME_ImportError,
    // messages
    NAME_msg_no_reduce,
    NAME_COUNT
};

struct NameSpec {
    const char* text;
    bool intern;
};

// Indexed by NameId.
extern const NameSpec name_table[NAME_COUNT];

}  // namespace idw
