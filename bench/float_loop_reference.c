/* Reference for the cost of turning a list of floats into a C buffer: the
 * plainest C-API loop, with no binding layer. Built and loaded by
 * sample_list_timing.py through ctypes. */
#include <Python.h>
#include <stdlib.h>

/* Copies the floats of `list` into a fresh buffer and returns its last value
 * (so the copy cannot be optimised away); -1.0 on any failure. */
double read_floats(PyObject *list) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    double *buffer = malloc((size_t)(n > 0 ? n : 1) * sizeof(double));
    if (buffer == NULL) {
        return -1.0;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        double v = PyFloat_AsDouble(PyList_GET_ITEM(list, i));
        if (v == -1.0 && PyErr_Occurred()) {
            free(buffer);
            return -1.0;
        }
        buffer[i] = v;
    }
    double last = n > 0 ? buffer[n - 1] : 0.0;
    free(buffer);
    return last;
}
