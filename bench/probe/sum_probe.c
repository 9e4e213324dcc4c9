/* Limit probe for vector_sum: the least a C extension has to do for the same
 * result. It copies the list's floats into one contiguous buffer, as any
 * conversion to a native vector must, then adds them in order with a single
 * accumulator. No argument parsing layer, METH_O calling convention. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject *probe_sum(PyObject *self, PyObject *arg) {
    (void)self;
    if (!PyList_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "sum expects a list");
        return NULL;
    }
    Py_ssize_t n = PyList_GET_SIZE(arg);
    /* An opaque allocator keeps the compiler from folding the copy away. */
    double *buf = PyMem_RawMalloc((size_t)(n > 0 ? n : 1) * sizeof(double));
    if (buf == NULL) {
        return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PyList_GET_ITEM(arg, i);
        double v = PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item) : PyFloat_AsDouble(item);
        if (v == -1.0 && PyErr_Occurred()) {
            PyMem_RawFree(buf);
            return NULL;
        }
        buf[i] = v;
    }
    double total = 0.0;
    for (Py_ssize_t i = 0; i < n; i++) {
        total += buf[i];
    }
    PyMem_RawFree(buf);
    return PyFloat_FromDouble(total);
}

static PyMethodDef probe_methods[] = {
    {"sum", probe_sum, METH_O, "Sum of a list of floats, copied to a buffer first."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "_sum_probe", NULL, 0, probe_methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__sum_probe(void) { return PyModule_Create(&probe_module); }
