// The native core of the Python package `vemo`, over the library's C
// interface: the whole-buffer calls and the stream calls through Python
// callables. The file objects (vemo.open) are written in Python over the
// stream calls; see vemo/__init__.py.
//
// The interpreter lock is released for every coding call. A stream callback
// runs Python code, so it takes the lock back for its own work and releases
// it before returning to the library; the library calls it on the thread
// that made the call, whose saved thread state serves for that.
//
// Python code never sees the library's memory: the stream callbacks hand
// bytes objects to Python and copy what Python returns, so a callable that
// keeps what it was given keeps a copy.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vemo/vemo.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The largest piece asked of or handed to Python in one call: big enough
// that a call costs nothing beside the coding, small enough to bound what a
// file object holds.
constexpr std::size_t kPieceSize = std::size_t{1} << 20;

// The first room given to compress() and decompress(), from the input's
// size: most data shrinks to a half or less, and expands four times or less.
// Guessing short costs only growing; the bound (four times the input) would
// ask for address space that the result never uses.
constexpr std::size_t kLeastRoom = std::size_t{64} << 10;
std::size_t compressedRoom(std::size_t inputSize) { return inputSize / 2 + kLeastRoom; }
std::size_t decompressedRoom(std::size_t inputSize) {
    return inputSize < std::size_t{PY_SSIZE_T_MAX} / 4 ? 4 * inputSize + kLeastRoom : inputSize;
}

PyObject* damagedError = nullptr;  // vemo.DamagedError, a ValueError

// One context kept from the last call, so that a call on little data does
// not pay for 21 MiB of fresh pages. The interpreter lock guards it.
vemo_context* spareContext = nullptr;

// A context for one call (the spare one when free), or null with
// MemoryError set.
vemo_context* takeContext() {
    vemo_context* context = spareContext;
    spareContext = nullptr;
    if (context == nullptr) {
        context = vemo_create_context();
    }
    if (context == nullptr) {
        PyErr_NoMemory();
    }
    return context;
}

void giveBackContext(vemo_context* context) {
    if (spareContext == nullptr) {
        spareContext = context;
    } else {
        vemo_destroy_context(context);
    }
}

// Raises the exception that stands for a failed `result`, unless a callback
// raised one already (that one is the cause and goes up unchanged).
PyObject* raiseFor(vemo_result result) {
    if (PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    PyObject* type = PyExc_RuntimeError;  // VEMO_OUTPUT_FULL: no call here can meet it
    if (result == VEMO_DAMAGED) {
        type = damagedError;
    } else if (result == VEMO_READ_ERROR || result == VEMO_WRITE_ERROR) {
        type = PyExc_OSError;
    }
    PyErr_SetString(type, vemo_result_message(result));
    return nullptr;
}

// The Python side of one stream call: a read(size) callable, a write(bytes)
// callable, and the calling thread's state while the library codes.
struct PythonStreams {
    PyObject* read;
    PyObject* write;
    PyThreadState* thread;
    bool failed;  // a callable raised; its exception is set in `thread`
};

ptrdiff_t readFromPython(void* opaque, void* buffer, std::size_t capacity) {
    auto& streams = *static_cast<PythonStreams*>(opaque);
    if (streams.failed) {
        return -1;
    }
    PyEval_RestoreThread(streams.thread);
    const auto asked = static_cast<Py_ssize_t>(std::min(capacity, kPieceSize));
    ptrdiff_t delivered = -1;
    PyObject* data = PyObject_CallFunction(streams.read, "n", asked);
    if (data != nullptr) {
        Py_buffer view;
        if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) == 0) {
            if (view.len > asked) {
                PyErr_Format(PyExc_ValueError, "read(%zd) returned %zd bytes", asked, view.len);
            } else {
                if (view.len > 0) {
                    std::memcpy(buffer, view.buf, static_cast<std::size_t>(view.len));
                }
                delivered = view.len;
            }
            PyBuffer_Release(&view);
        }
        Py_DECREF(data);
    }
    streams.failed = delivered < 0;
    streams.thread = PyEval_SaveThread();
    return delivered;
}

// Hands `size` bytes to `write` as one bytes object, again with the rest
// when a raw file object takes only part of it. False with an exception set
// when it fails. A result of None counts as all taken, as file-like objects
// that return nothing mean it.
bool writeAll(PyObject* write, const char* bytes, Py_ssize_t size) {
    while (size > 0) {
        PyObject* chunk = PyBytes_FromStringAndSize(bytes, size);
        if (chunk == nullptr) {
            return false;
        }
        PyObject* result = PyObject_CallOneArg(write, chunk);
        Py_DECREF(chunk);
        if (result == nullptr) {
            return false;
        }
        Py_ssize_t taken = size;
        if (result != Py_None) {
            taken = PyLong_AsSsize_t(result);
        }
        Py_DECREF(result);
        if (taken == -1 && PyErr_Occurred() != nullptr) {
            return false;
        }
        if (taken == 0) {
            PyErr_SetString(PyExc_OSError, "write() took no bytes");
            return false;
        }
        if (taken < 0 || taken > size) {
            PyErr_Format(PyExc_ValueError, "write() of %zd bytes returned %zd", size, taken);
            return false;
        }
        bytes += taken;
        size -= taken;
    }
    return true;
}

int writeToPython(void* opaque, const void* bytes, std::size_t size) {
    auto& streams = *static_cast<PythonStreams*>(opaque);
    if (streams.failed) {
        return -1;
    }
    PyEval_RestoreThread(streams.thread);
    const char* next = static_cast<const char*>(bytes);
    bool ok = true;
    while (size > 0 && ok) {
        const std::size_t piece = std::min(size, kPieceSize);
        ok = writeAll(streams.write, next, static_cast<Py_ssize_t>(piece));
        next += piece;
        size -= piece;
    }
    streams.failed = !ok;
    streams.thread = PyEval_SaveThread();
    return ok ? 0 : -1;
}

using StreamCall = vemo_result (*)(vemo_context*, vemo_read_fn, void*, vemo_write_fn, void*,
                                   vemo_totals*);

PyObject* runStream(StreamCall call, PyObject* args, const char* format) {
    PyObject* read = nullptr;
    PyObject* write = nullptr;
    if (PyArg_ParseTuple(args, format, &read, &write) == 0) {
        return nullptr;
    }
    if (PyCallable_Check(read) == 0 || PyCallable_Check(write) == 0) {
        PyErr_SetString(PyExc_TypeError, "read and write must be callable");
        return nullptr;
    }
    vemo_context* context = takeContext();
    if (context == nullptr) {
        return nullptr;
    }
    PythonStreams streams{read, write, nullptr, false};
    vemo_totals totals{0, 0};
    streams.thread = PyEval_SaveThread();
    const vemo_result result =
        call(context, readFromPython, &streams, writeToPython, &streams, &totals);
    PyEval_RestoreThread(streams.thread);
    giveBackContext(context);
    if (result != VEMO_OK) {
        return raiseFor(result);
    }
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(totals.bytes_in),
                         static_cast<unsigned long long>(totals.bytes_out));
}

PyObject* compressStream(PyObject* /*module*/, PyObject* args) {
    return runStream(vemo_compress_stream, args, "OO:compress_stream");
}

PyObject* decompressStream(PyObject* /*module*/, PyObject* args) {
    return runStream(vemo_decompress_stream, args, "OO:decompress_stream");
}

// compress() and decompress(): the stream calls between the input buffer
// and a bytes object that grows as the coder writes. The object is this
// call's alone until it returns, so the coder fills it without the
// interpreter lock; only growing it takes the lock.
struct GrowingOutput {
    const unsigned char* input;
    std::size_t inputLeft;
    PyObject* bytes;
    std::size_t size;
    PyThreadState* thread;
};

ptrdiff_t readFromMemory(void* opaque, void* buffer, std::size_t capacity) {
    auto& state = *static_cast<GrowingOutput*>(opaque);
    const std::size_t count =
        std::min({capacity, state.inputLeft, static_cast<std::size_t>(PTRDIFF_MAX)});
    if (count > 0) {
        std::memcpy(buffer, state.input, count);
    }
    state.input += count;
    state.inputLeft -= count;
    return static_cast<ptrdiff_t>(count);
}

int writeToGrowingBytes(void* opaque, const void* bytes, std::size_t count) {
    auto& state = *static_cast<GrowingOutput*>(opaque);
    const auto capacity = static_cast<std::size_t>(PyBytes_GET_SIZE(state.bytes));
    if (count > capacity - state.size) {
        const std::size_t limit = PY_SSIZE_T_MAX;
        if (count > limit - state.size) {
            return -1;
        }
        const std::size_t needed = state.size + count;
        const std::size_t grown = capacity > limit / 2 ? limit : std::max(needed, 2 * capacity);
        PyEval_RestoreThread(state.thread);
        const int failed = _PyBytes_Resize(&state.bytes, static_cast<Py_ssize_t>(grown));
        state.thread = PyEval_SaveThread();
        if (failed != 0) {
            return -1;  // MemoryError is set, and state.bytes is gone
        }
    }
    std::memcpy(PyBytes_AS_STRING(state.bytes) + state.size, bytes, count);
    state.size += count;
    return 0;
}

PyObject* codeInMemory(StreamCall call, PyObject* data, std::size_t (*room)(std::size_t)) {
    Py_buffer input;
    if (PyObject_GetBuffer(data, &input, PyBUF_SIMPLE) != 0) {
        return nullptr;
    }
    const auto inputSize = static_cast<std::size_t>(input.len);
    const std::size_t first = std::min(room(inputSize), std::size_t{PY_SSIZE_T_MAX});
    GrowingOutput state{static_cast<const unsigned char*>(input.buf), inputSize,
                        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(first)), 0,
                        nullptr};
    vemo_context* context = state.bytes != nullptr ? takeContext() : nullptr;
    if (context == nullptr) {
        Py_XDECREF(state.bytes);
        PyBuffer_Release(&input);
        return nullptr;
    }
    state.thread = PyEval_SaveThread();
    const vemo_result result =
        call(context, readFromMemory, &state, writeToGrowingBytes, &state, nullptr);
    PyEval_RestoreThread(state.thread);
    giveBackContext(context);
    PyBuffer_Release(&input);
    if (result != VEMO_OK) {
        Py_XDECREF(state.bytes);
        if (result == VEMO_WRITE_ERROR && PyErr_Occurred() == nullptr) {
            return PyErr_NoMemory();  // the output outgrew what a bytes object can hold
        }
        return raiseFor(result);
    }
    if (_PyBytes_Resize(&state.bytes, static_cast<Py_ssize_t>(state.size)) != 0) {
        return nullptr;
    }
    return state.bytes;
}

PyObject* compress(PyObject* /*module*/, PyObject* data) {
    return codeInMemory(vemo_compress_stream, data, compressedRoom);
}

PyObject* decompress(PyObject* /*module*/, PyObject* data) {
    return codeInMemory(vemo_decompress_stream, data, decompressedRoom);
}

PyMethodDef methods[] = {
    {"compress", compress, METH_O,
     "compress(data) -> bytes\n\nThe compressed stream of a bytes-like object."},
    {"decompress", decompress, METH_O,
     "decompress(data) -> bytes\n\nThe data of one whole compressed stream, a bytes-like "
     "object.\nRaises DamagedError when the stream is cut short, has bytes after its end or "
     "does not begin as every stream does."},
    {"compress_stream", compressStream, METH_VARARGS,
     "compress_stream(read, write) -> (bytes_in, bytes_out)\n\nCompresses what read(size) "
     "returns, up to an empty result, and hands the stream\nto write(bytes). Exceptions of "
     "either go up unchanged."},
    {"decompress_stream", decompressStream, METH_VARARGS,
     "decompress_stream(read, write) -> (bytes_in, bytes_out)\n\nRestores the stream that "
     "read(size) returns, up to an empty result, and hands\nthe data to write(bytes). "
     "Exceptions of either go up unchanged."},
    {nullptr, nullptr, 0, nullptr},
};

void freeModule(void* /*module*/) {
    vemo_destroy_context(spareContext);
    spareContext = nullptr;
}

PyModuleDef moduleDefinition = {
    PyModuleDef_HEAD_INIT,
    "vemo._vemo",
    "The native core of vemo: buffer and stream calls over the C library.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    freeModule,
};

}  // namespace

// The name Python looks for in _vemo.so.
PyMODINIT_FUNC
PyInit__vemo() {  // NOLINT(readability-identifier-naming,bugprone-reserved-identifier)
    PyObject* module = PyModule_Create(&moduleDefinition);
    if (module == nullptr) {
        return nullptr;
    }
    damagedError = PyErr_NewExceptionWithDoc(
        "vemo.DamagedError",
        "The compressed input is damaged: cut short, followed by other bytes, or not\n"
        "beginning as every stream does. Other damage goes unnoticed.",
        PyExc_ValueError, nullptr);
    if (damagedError == nullptr ||
        PyModule_AddObjectRef(module, "DamagedError", damagedError) != 0 ||
        PyModule_AddStringConstant(module, "__version__", vemo_version_string()) != 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
