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

// The first room given to compress(), from the input's size: most data
// shrinks to a half or less, and guessing short costs only growing.
// decompress() reserves nothing ahead: a stream of a few KiB may restore to
// GiB, so its output grows as the blocks arrive.
constexpr std::size_t kLeastRoom = std::size_t{64} << 10;
std::size_t compressedRoom(std::size_t inputSize) { return inputSize / 2 + kLeastRoom; }

// The decoder hands over one whole block per write; the in-memory calls
// check for signals once per block's worth of data.
constexpr std::size_t kBlockSize = std::size_t{16} << 20;

// No max_length: as much as a bytes object can hold.
constexpr auto kNoLimit = static_cast<std::size_t>(PY_SSIZE_T_MAX);

PyObject* damagedError = nullptr;      // vemo.DamagedError, a ValueError
PyObject* outputLimitError = nullptr;  // vemo.OutputLimitError, a ValueError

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
    // A callable written in C (a BytesIO's, say) runs no bytecode, so the
    // interpreter would not look at a Ctrl-C before the whole call ends.
    if (delivered >= 0 && PyErr_CheckSignals() != 0) {
        delivered = -1;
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
    ok = ok && PyErr_CheckSignals() == 0;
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
// interpreter lock; growing it and looking for signals take the lock.
struct GrowingOutput {
    const unsigned char* input;
    std::size_t inputLeft;
    PyObject* bytes;  // null until the first write
    std::size_t size;
    std::size_t firstRoom;
    std::size_t limit;      // the most the output may hold
    bool overLimit;         // a write would have passed `limit`
    std::size_t unchecked;  // bytes read and written since signals were checked
    PyThreadState* thread;
};

// Runs the signal handlers once a block's worth of data has gone through,
// so that Ctrl-C stops a long call between blocks. False with the handler's
// exception (KeyboardInterrupt) set.
bool checkSignals(GrowingOutput& state, std::size_t count) {
    state.unchecked += count;
    if (state.unchecked < kBlockSize) {
        return true;
    }
    state.unchecked = 0;
    PyEval_RestoreThread(state.thread);
    const bool ok = PyErr_CheckSignals() == 0;
    state.thread = PyEval_SaveThread();
    return ok;
}

ptrdiff_t readFromMemory(void* opaque, void* buffer, std::size_t capacity) {
    auto& state = *static_cast<GrowingOutput*>(opaque);
    const std::size_t count =
        std::min({capacity, state.inputLeft, static_cast<std::size_t>(PTRDIFF_MAX)});
    if (!checkSignals(state, count)) {
        return -1;
    }
    if (count > 0) {
        std::memcpy(buffer, state.input, count);
    }
    state.input += count;
    state.inputLeft -= count;
    return static_cast<ptrdiff_t>(count);
}

int writeToGrowingBytes(void* opaque, const void* bytes, std::size_t count) {
    auto& state = *static_cast<GrowingOutput*>(opaque);
    if (count > state.limit - state.size) {
        state.overLimit = true;
        return -1;
    }
    if (!checkSignals(state, count)) {
        return -1;
    }
    const std::size_t needed = state.size + count;
    const auto capacity =
        state.bytes == nullptr ? 0 : static_cast<std::size_t>(PyBytes_GET_SIZE(state.bytes));
    if (needed > capacity) {
        // Doubling keeps the copies few; a large bytes object is grown in
        // place by the allocator, and pages never written cost nothing.
        const std::size_t doubled = capacity > state.limit / 2 ? state.limit : 2 * capacity;
        const std::size_t grown =
            std::max({needed, doubled, std::min(state.firstRoom, state.limit)});
        PyEval_RestoreThread(state.thread);
        int failed = 0;
        if (state.bytes == nullptr) {
            state.bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(grown));
            failed = state.bytes == nullptr ? -1 : 0;
        } else {
            failed = _PyBytes_Resize(&state.bytes, static_cast<Py_ssize_t>(grown));
        }
        state.thread = PyEval_SaveThread();
        if (failed != 0) {
            return -1;  // MemoryError is set, and state.bytes is gone
        }
    }
    std::memcpy(PyBytes_AS_STRING(state.bytes) + state.size, bytes, count);
    state.size += count;
    return 0;
}

PyObject* raiseOverLimit(std::size_t limit) {
    if (limit == kNoLimit) {
        return PyErr_NoMemory();  // the output outgrew what a bytes object can hold
    }
    return PyErr_Format(outputLimitError, "the data are longer than max_length (%zu bytes)", limit);
}

PyObject* codeInMemory(StreamCall call, const Py_buffer& input, std::size_t firstRoom,
                       std::size_t limit) {
    vemo_context* context = takeContext();
    if (context == nullptr) {
        return nullptr;
    }
    GrowingOutput state{static_cast<const unsigned char*>(input.buf),
                        static_cast<std::size_t>(input.len),
                        nullptr,
                        0,
                        firstRoom,
                        limit,
                        false,
                        0,
                        nullptr};
    state.thread = PyEval_SaveThread();
    const vemo_result result =
        call(context, readFromMemory, &state, writeToGrowingBytes, &state, nullptr);
    PyEval_RestoreThread(state.thread);
    giveBackContext(context);
    if (result != VEMO_OK) {
        Py_XDECREF(state.bytes);
        if (state.overLimit) {
            return raiseOverLimit(limit);
        }
        return raiseFor(result);
    }
    if (state.bytes == nullptr) {
        return PyBytes_FromStringAndSize(nullptr, 0);
    }
    if (_PyBytes_Resize(&state.bytes, static_cast<Py_ssize_t>(state.size)) != 0) {
        return nullptr;
    }
    return state.bytes;
}

// decompress() under a max_length of at most a block: the buffer call into
// max_length bytes, which stops as soon as the data pass them, so a hostile
// stream costs no more than the limit (the stream call would decode a whole
// block before handing it over). One block's work needs no signal checks.
PyObject* decompressUpTo(const Py_buffer& input, std::size_t limit) {
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(limit));
    vemo_context* context = bytes != nullptr ? takeContext() : nullptr;
    if (context == nullptr) {
        Py_XDECREF(bytes);
        return nullptr;
    }
    std::size_t size = 0;
    PyThreadState* thread = PyEval_SaveThread();
    const vemo_result result =
        vemo_decompress_buffer(context, input.buf, static_cast<std::size_t>(input.len),
                               PyBytes_AS_STRING(bytes), limit, &size);
    PyEval_RestoreThread(thread);
    giveBackContext(context);
    if (result != VEMO_OK) {
        Py_DECREF(bytes);
        return result == VEMO_OUTPUT_FULL ? raiseOverLimit(limit) : raiseFor(result);
    }
    if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(size)) != 0) {
        return nullptr;
    }
    return bytes;
}

PyObject* compress(PyObject* /*module*/, PyObject* data) {
    Py_buffer input;
    if (PyObject_GetBuffer(data, &input, PyBUF_SIMPLE) != 0) {
        return nullptr;
    }
    const std::size_t room =
        std::min(compressedRoom(static_cast<std::size_t>(input.len)), kNoLimit);
    PyObject* packed = codeInMemory(vemo_compress_stream, input, room, kNoLimit);
    PyBuffer_Release(&input);
    return packed;
}

// max_length: None for no limit, else a count of bytes (an index).
bool parseLimit(PyObject* argument, std::size_t& limit) {
    limit = kNoLimit;
    if (argument == nullptr || argument == Py_None) {
        return true;
    }
    const Py_ssize_t value = PyNumber_AsSsize_t(argument, PyExc_OverflowError);
    if (value == -1 && PyErr_Occurred() != nullptr) {
        return false;
    }
    if (value < 0) {
        PyErr_SetString(PyExc_ValueError, "max_length must not be negative");
        return false;
    }
    limit = static_cast<std::size_t>(value);
    return true;
}

PyObject* decompress(PyObject* /*module*/, PyObject* args, PyObject* keywords) {
    // data is positional only; Python before 3.13 takes the names as char**.
    static const char* names[] = {"", "max_length", nullptr};
    PyObject* data = nullptr;
    PyObject* maxLength = nullptr;
    if (PyArg_ParseTupleAndKeywords(args, keywords, "O|O:decompress", const_cast<char**>(names),
                                    &data, &maxLength) == 0) {
        return nullptr;
    }
    std::size_t limit = kNoLimit;
    if (!parseLimit(maxLength, limit)) {
        return nullptr;
    }
    Py_buffer input;
    if (PyObject_GetBuffer(data, &input, PyBUF_SIMPLE) != 0) {
        return nullptr;
    }
    PyObject* restored = limit <= kBlockSize
                             ? decompressUpTo(input, limit)
                             : codeInMemory(vemo_decompress_stream, input, 0, limit);
    PyBuffer_Release(&input);
    return restored;
}

PyMethodDef methods[] = {
    {"compress", compress, METH_O,
     "compress(data) -> bytes\n\nThe compressed stream of a bytes-like object."},
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress(data, /, max_length=None) -> bytes\n\nThe data of one whole compressed "
     "stream, a bytes-like object.\nRaises DamagedError when the stream is cut short, has bytes "
     "after its end or\ndoes not begin as every stream does. With max_length, data longer than "
     "that\nmany bytes raise OutputLimitError instead, having decoded at most one 16 MiB\nblock "
     "past the limit (nothing past it when max_length is at most 16 MiB), and\nnone of the data "
     "is returned. The output grows as the data arrive; a signal\n(Ctrl-C) is handled between "
     "blocks."},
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
    outputLimitError = PyErr_NewExceptionWithDoc(
        "vemo.OutputLimitError",
        "The data of a stream are longer than the max_length given to decompress().\n"
        "The stream may be whole; it restores to more than the caller allowed.",
        PyExc_ValueError, nullptr);
    if (damagedError == nullptr || outputLimitError == nullptr ||
        PyModule_AddObjectRef(module, "DamagedError", damagedError) != 0 ||
        PyModule_AddObjectRef(module, "OutputLimitError", outputLimitError) != 0 ||
        PyModule_AddStringConstant(module, "__version__", vemo_version_string()) != 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
