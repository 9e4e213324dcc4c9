/* Limit probes for vector_sum and average: the least a C extension has to do
 * for the same result. No argument parsing layer, METH_O calling convention.
 *  - sum: copies the list's floats into one contiguous buffer, as any
 *    conversion to a native vector must, then adds them in order with a
 *    single accumulator;
 *  - sum_in_place: reads each float where it lies and adds it, one pass,
 *    no buffer;
 *  - mean_se_in_place: the arithmetic mean and standard error with no
 *    buffer: one pass for the sum, a second for the squared deviations
 *    around the mean, as exact rounding in index order requires;
 *  - mean_se_flat: the same two passes over doubles already in one C array
 *    (any buffer of doubles, a numpy array say): the arithmetic alone, with
 *    no reading of Python objects, for a floor under the one above. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <math.h>
#include <string.h>

/* The items of a list argument, or -1 with a TypeError for anything else. */
static Py_ssize_t list_items(PyObject *arg, const char *name, PyObject ***items) {
    if (!PyList_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "%s expects a list", name);
        return -1;
    }
    *items = ((PyListObject *)arg)->ob_item;
    return PyList_GET_SIZE(arg);
}

/* Reads item i of a list of floats where it lies; NULL-free lists only. */
static inline double item_value(PyObject *item, int *failed) {
    if (PyFloat_CheckExact(item)) {
        return PyFloat_AS_DOUBLE(item);
    }
    double v = PyFloat_AsDouble(item);
    *failed = v == -1.0 && PyErr_Occurred();
    return v;
}

static PyObject *probe_sum(PyObject *self, PyObject *arg) {
    (void)self;
    PyObject **items;
    Py_ssize_t n = list_items(arg, "sum", &items);
    if (n < 0) {
        return NULL;
    }
    /* An opaque allocator keeps the compiler from folding the copy away. */
    double *buf = PyMem_RawMalloc((size_t)(n > 0 ? n : 1) * sizeof(double));
    if (buf == NULL) {
        return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = items[i];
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

/* The sum in index order, one pass over the floats where they lie. */
static double sum_in_place(PyObject **items, Py_ssize_t n, int *failed) {
    double total = 0.0;
    for (Py_ssize_t i = 0; i < n && !*failed; i++) {
        total += item_value(items[i], failed);
    }
    return total;
}

static PyObject *probe_sum_in_place(PyObject *self, PyObject *arg) {
    (void)self;
    PyObject **items;
    Py_ssize_t n = list_items(arg, "sum_in_place", &items);
    if (n < 0) {
        return NULL;
    }
    int failed = 0;
    double total = sum_in_place(items, n, &failed);
    return failed ? NULL : PyFloat_FromDouble(total);
}

static PyObject *probe_mean_se_in_place(PyObject *self, PyObject *arg) {
    (void)self;
    PyObject **items;
    Py_ssize_t n = list_items(arg, "mean_se_in_place", &items);
    if (n < 0) {
        return NULL;
    }
    if (n == 0) {
        return Py_BuildValue("(dd)", 0.0, 0.0);
    }
    int failed = 0;
    double mean = sum_in_place(items, n, &failed) / (double)n;
    double squares = 0.0;
    for (Py_ssize_t i = 0; i < n && !failed; i++) {
        double d = item_value(items[i], &failed) - mean;
        double term = d * d;
        squares += term;
    }
    if (failed) {
        return NULL;
    }
    return Py_BuildValue("(dd)", mean, sqrt(squares / (double)n / (double)n));
}

static PyObject *probe_mean_se_flat(PyObject *self, PyObject *arg) {
    (void)self;
    Py_buffer view;
    if (PyObject_GetBuffer(arg, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        return NULL;
    }
    if (view.itemsize != (Py_ssize_t)sizeof(double) || view.format == NULL || strcmp(view.format, "d") != 0) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_TypeError, "mean_se_flat expects a contiguous buffer of doubles");
        return NULL;
    }
    const double *values = view.buf;
    Py_ssize_t n = view.len / (Py_ssize_t)sizeof(double);
    double mean = 0.0, squares = 0.0;
    if (n > 0) {
        double total = 0.0;
        for (Py_ssize_t i = 0; i < n; i++) {
            total += values[i];
        }
        mean = total / (double)n;
        for (Py_ssize_t i = 0; i < n; i++) {
            double d = values[i] - mean;
            double term = d * d;
            squares += term;
        }
        squares = squares / (double)n / (double)n;
    }
    PyBuffer_Release(&view);
    return Py_BuildValue("(dd)", mean, sqrt(squares));
}

static PyMethodDef probe_methods[] = {
    {"sum", probe_sum, METH_O, "Sum of a list of floats, copied to a buffer first."},
    {"sum_in_place", probe_sum_in_place, METH_O, "Sum of a list of floats read where they lie."},
    {"mean_se_in_place", probe_mean_se_in_place, METH_O,
     "Arithmetic mean and standard error, two passes over the floats where they lie."},
    {"mean_se_flat", probe_mean_se_flat, METH_O,
     "Arithmetic mean and standard error, two passes over a C array of doubles."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "_sum_probe", NULL, 0, probe_methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__sum_probe(void) { return PyModule_Create(&probe_module); }
