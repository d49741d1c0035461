// Entry point of the extension module `vorn_core`: the module object created
// here is the package root.
#include "toolkit/internal.h"

using namespace vorn;

static int vorn_core_exec(PyObject *m) {
    nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);
    if (!nanobind::detail::internals)
        return -1;
    try {
        init_function_type();
        init_coroutine_type();
        init_root(nb::borrow<nb::module_>(m));
        init_exit_step(nb::borrow<nb::module_>(m));
        return 0;
    } catch (nb::python_error &e) {
        // Errors of the root's imports pass on unchanged (an ImportError for a
        // missing library stays that error).
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

static PyObject *vorn_core_def = nullptr;

extern "C" NB_EXPORT PyObject *PyInit_vorn_core(void) {
    nanobind::detail::init_singletons();
    if (!nanobind::detail::nb_backend_init("vorn_core"))
        return nullptr;
    if (!vorn_core_def)
        vorn_core_def = NB_CALL(module_new)("vorn_core", nullptr, (void *) vorn_core_exec,
                                            NB_ABI_MINOR_TAG);
    return vorn_core_def;
}
