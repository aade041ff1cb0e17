// The native core of the Python package `vemo`, over the library's push
// calls: the one-shot compress() and decompress(), and the incremental
// Compressor and Decompressor, shaped as bz2's. The file objects
// (vemo.open) and the file calls are written in Python over those two
// types; see vemo/__init__.py.
//
// The interpreter lock is released while the library codes. It is taken
// back only to grow an output bytes object and, between windows of a
// block's size, to look for signals, so that Ctrl-C stops a long call. The
// output bytes object is the call's own until it returns, so the coder
// fills it without the lock.
//
// Each Compressor and Decompressor has a lock of its own: the interpreter
// lock is released while it codes, and two threads must not push into one
// context at once.
//
// Threads are the library's workers (vemo_set_threads), asked for by a
// call or an object through its `threads` argument and given only to its
// context: they start with it and stop when it is done, so that idle
// workers never hold their memory.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <vemo/vemo.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace {

// The format written when the caller names none: the one constant to
// change for another default.
constexpr vemo_format kDefaultFormat = VEMO_FORMAT_FRAME;

// The first room given to a compression, from the input's size: most data
// shrinks to a half or less, and guessing short costs only growing. A
// decompression reserves nothing ahead: a stream of a few KiB may restore
// to GiB, so its output grows as it is decoded.
constexpr std::size_t kLeastRoom = std::size_t{64} << 10;
std::size_t compressedRoom(std::size_t inputSize) { return inputSize / 2 + kLeastRoom; }

// The most input or room one push is given: a block's worth, after which
// signals are looked at.
constexpr std::size_t kWindow = std::size_t{16} << 20;

// No max_length: as much as a bytes object can hold.
constexpr auto kNoLimit = static_cast<std::size_t>(PY_SSIZE_T_MAX);

PyObject* damagedError = nullptr;      // vemo.DamagedError, a ValueError
PyObject* outputLimitError = nullptr;  // vemo.OutputLimitError, a ValueError

// One context kept from the last one-shot call or freed object, so that a
// call on little data does not pay for 21 MiB of fresh pages. The
// interpreter lock guards it.
vemo_context* spareContext = nullptr;

// A context (the spare one when free), or null with MemoryError set.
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

// Stops and frees its workers first: that waits for them, a few
// milliseconds, without the interpreter lock.
void giveBackContext(vemo_context* context) {
    if (vemo_threads(context) != 0) {
        PyThreadState* thread = PyEval_SaveThread();
        vemo_set_threads(context, 0);
        PyEval_RestoreThread(thread);
    }
    if (spareContext == nullptr) {
        spareContext = context;
    } else {
        vemo_destroy_context(context);
    }
}

// Raises the exception that stands for a failed `result`, unless one is
// set already (a signal handler's, or MemoryError; that one goes up).
PyObject* raiseFor(vemo_result result) {
    if (PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    PyObject* type = PyExc_RuntimeError;  // no call here meets the other results
    if (result == VEMO_DAMAGED || result == VEMO_PENDING) {
        type = damagedError;
    } else if (result == VEMO_INVALID) {
        type = PyExc_ValueError;
    }
    if (result == VEMO_PENDING) {
        PyErr_SetString(type, "compressed data cut short: the stream does not end");
    } else {
        PyErr_SetString(type, vemo_result_message(result));
    }
    return nullptr;
}

// "raw" or "frame"; None or absent for the default.
bool parseFormat(PyObject* argument, vemo_format& format) {
    format = kDefaultFormat;
    if (argument == nullptr || argument == Py_None) {
        return true;
    }
    if (PyUnicode_Check(argument) != 0) {
        if (PyUnicode_CompareWithASCIIString(argument, "raw") == 0) {
            format = VEMO_FORMAT_RAW;
            return true;
        }
        if (PyUnicode_CompareWithASCIIString(argument, "frame") == 0) {
            format = VEMO_FORMAT_FRAME;
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "format must be 'raw' or 'frame', not %R", argument);
    return false;
}

// `threads` of a call or object: an index, 1 when absent (the calling
// thread alone: the library starts threads only when asked). 0 stands for
// one per processor online, as vemoz's -T0 does; a count above what the
// library runs counts as its most, as vemo_set_threads does.
bool parseThreads(PyObject* argument, unsigned& threads) {
    threads = 1;
    if (argument == nullptr) {
        return true;
    }
    Py_ssize_t value = PyNumber_AsSsize_t(argument, PyExc_OverflowError);
    if (value == -1 && PyErr_Occurred() != nullptr) {
        return false;
    }
    if (value < 0) {
        PyErr_SetString(PyExc_ValueError, "threads must not be negative");
        return false;
    }
    if (value == 0) {
        // os.cpu_count() is the processors online, as the programs count them.
        PyObject* os = PyImport_ImportModule("os");
        PyObject* count = os == nullptr ? nullptr : PyObject_CallMethod(os, "cpu_count", nullptr);
        Py_XDECREF(os);
        if (count == nullptr) {
            return false;
        }
        value = count == Py_None ? 1 : PyNumber_AsSsize_t(count, PyExc_OverflowError);
        Py_DECREF(count);
        if (value == -1 && PyErr_Occurred() != nullptr) {
            return false;
        }
    }
    threads = static_cast<unsigned>(std::clamp<Py_ssize_t>(value, 1, VEMO_MAX_THREADS));
    return true;
}

// Gives `context` its workers, without the interpreter lock while they
// start (a context taken has none). False with MemoryError set.
bool startThreads(vemo_context* context, unsigned threads) {
    if (threads <= 1) {
        return true;
    }
    PyThreadState* thread = PyEval_SaveThread();
    const int status = vemo_set_threads(context, threads);
    PyEval_RestoreThread(thread);
    if (status != 0) {
        PyErr_Format(PyExc_MemoryError, "cannot start %u threads of %zu bytes each", threads,
                     vemo_thread_size());
        return false;
    }
    return true;
}

// A context (the spare one when free) with `threads`' workers, or null
// with an exception set.
vemo_context* takeContext(unsigned threads) {
    vemo_context* context = takeContext();
    if (context != nullptr && !startThreads(context, threads)) {
        giveBackContext(context);
        return nullptr;
    }
    return context;
}

// Begins a compression in `format`. Frames need the context's staging
// buffer, which vemo_set_format allocates (the push calls allocate
// nothing). False with an exception set.
bool beginCompression(vemo_context* context, vemo_format format) {
    if (format == VEMO_FORMAT_FRAME && vemo_set_format(context, format) != 0) {
        PyErr_NoMemory();
        return false;
    }
    const vemo_result result = vemo_compress_begin(context, format);
    if (result != VEMO_OK) {
        raiseFor(result);
        return false;
    }
    return true;
}

// max_length of the one-shot decompress(): None for no limit, else a
// count of bytes (an index).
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

// A bytes object that grows as the coder writes into it, with the calling
// thread's state while the interpreter lock is released.
struct Output {
    PyObject* bytes = nullptr;  // null until room is first needed
    std::size_t size = 0;       // bytes written
    std::size_t firstRoom = 0;
    std::size_t limit = kNoLimit;  // the most it may hold
    PyThreadState* thread = nullptr;
    bool full = false;    // the push wanted more room than the limit leaves
    bool failed = false;  // growing failed or a signal handler raised: an exception is set

    std::size_t capacity() const {
        return bytes == nullptr ? 0 : static_cast<std::size_t>(PyBytes_GET_SIZE(bytes));
    }

    // Room for at least one more byte, within the limit. Called without
    // the interpreter lock, which it takes to grow the object. False with
    // MemoryError set.
    bool grow() {
        const std::size_t capacity = this->capacity();
        // Doubling keeps the copies few; a large bytes object is grown in
        // place by the allocator, and pages never written cost nothing.
        const std::size_t doubled = capacity > limit / 2 ? limit : 2 * capacity;
        const std::size_t grown = std::max({capacity + 1, doubled, std::min(firstRoom, limit)});
        PyEval_RestoreThread(thread);
        int status = 0;
        if (bytes == nullptr) {
            bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(grown));
            status = bytes == nullptr ? -1 : 0;
        } else {
            status = _PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(grown));
        }
        thread = PyEval_SaveThread();
        return status == 0;
    }

    // The bytes written, as the result; null with an exception set.
    PyObject* finish() {
        if (bytes == nullptr) {
            return PyBytes_FromStringAndSize(nullptr, 0);
        }
        if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(size)) != 0) {
            return nullptr;
        }
        PyObject* result = bytes;
        bytes = nullptr;
        return result;
    }

    ~Output() { Py_XDECREF(bytes); }
};

// Pushes `in` through `push` (a compression or a decompression push) into
// `out` until the push is done with what it has: a result other than
// VEMO_PENDING, VEMO_PENDING with all of `in` taken and room left, or
// VEMO_PENDING with out.full set when the output is at its limit and the
// push wants more room. Returns VEMO_INVALID with out.failed set when an
// exception stops it. Runs without the interpreter lock; the caller has released it into
// out.thread.
template <typename Push>
vemo_result pushAll(vemo_in_buffer& in, Output& out, Push push) {
    for (;;) {
        // At the limit, one push without room still lets the decoder reach
        // the stream's end, which needs no room, so that eof comes with the
        // last data rather than a call later.
        bool atLimit = false;
        if (out.size == out.capacity()) {
            atLimit = out.size == out.limit;
            if (!atLimit && !out.grow()) {
                out.failed = true;
                return VEMO_INVALID;
            }
        }
        vemo_in_buffer window{in.src, std::min(in.size, in.pos + kWindow), in.pos};
        vemo_out_buffer room{out.bytes == nullptr ? nullptr : PyBytes_AS_STRING(out.bytes),
                             std::min(out.capacity(), out.size + kWindow), out.size};
        const vemo_result result = push(&window, &room, window.size == in.size);
        const bool progress = window.pos != in.pos || room.pos != out.size;
        in.pos = window.pos;
        out.size = room.pos;
        if (result != VEMO_PENDING) {
            return result;
        }
        if (atLimit) {
            out.full = true;
            return VEMO_PENDING;
        }
        const bool roomLeft = room.pos < room.size;
        if (roomLeft && (in.pos == in.size || !progress)) {
            return VEMO_PENDING;  // it needs what the caller has not given
        }
        PyEval_RestoreThread(out.thread);
        const bool interrupted = PyErr_CheckSignals() != 0;
        out.thread = PyEval_SaveThread();
        if (interrupted) {
            out.failed = true;
            return VEMO_INVALID;
        }
    }
}

vemo_in_buffer inputOf(const Py_buffer& view) {
    return vemo_in_buffer{view.buf, static_cast<std::size_t>(view.len), 0};
}

// Compression pushes ending with `end`. VEMO_FINISH says that the input
// ends with the window, so it is given only with the last window.
auto compressPush(vemo_context* context, vemo_end end) {
    return [context, end](vemo_in_buffer* in, vemo_out_buffer* out, bool lastWindow) {
        return vemo_compress_push(context, in, out, lastWindow ? end : VEMO_CONTINUE);
    };
}

auto decompressPush(vemo_context* context) {
    return [context](vemo_in_buffer* in, vemo_out_buffer* out, bool /*lastWindow*/) {
        return vemo_decompress_push(context, in, out);
    };
}

// The lock of a Compressor or Decompressor, taken without holding the
// interpreter lock when another thread has it.
void acquire(PyThread_type_lock lock) {
    if (PyThread_acquire_lock(lock, 0) == 0) {
        Py_BEGIN_ALLOW_THREADS PyThread_acquire_lock(lock, 1);
        Py_END_ALLOW_THREADS
    }
}

// compress(data, /, format=None, *, threads=1): the whole stream of a
// bytes-like object.
PyObject* compress(PyObject* /*module*/, PyObject* args, PyObject* keywords) {
    static const char* names[] = {"", "format", "threads", nullptr};
    PyObject* data = nullptr;
    PyObject* formatArgument = nullptr;
    PyObject* threadsArgument = nullptr;
    Py_buffer input;
    if (PyArg_ParseTupleAndKeywords(args, keywords, "O|O$O:compress", const_cast<char**>(names),
                                    &data, &formatArgument, &threadsArgument) == 0 ||
        PyObject_GetBuffer(data, &input, PyBUF_SIMPLE) != 0) {
        return nullptr;
    }
    vemo_format format = kDefaultFormat;
    unsigned threads = 1;
    vemo_context* context =
        parseFormat(formatArgument, format) && parseThreads(threadsArgument, threads)
            ? takeContext(threads)
            : nullptr;
    if (context == nullptr) {
        PyBuffer_Release(&input);
        return nullptr;
    }
    if (!beginCompression(context, format)) {
        giveBackContext(context);
        PyBuffer_Release(&input);
        return nullptr;
    }
    Output out;
    out.firstRoom = std::min(compressedRoom(static_cast<std::size_t>(input.len)), kNoLimit);
    vemo_in_buffer in = inputOf(input);
    out.thread = PyEval_SaveThread();
    const vemo_result result = pushAll(in, out, compressPush(context, VEMO_FINISH));
    PyEval_RestoreThread(out.thread);
    giveBackContext(context);
    PyBuffer_Release(&input);
    if (out.failed) {
        return nullptr;
    }
    if (out.full) {
        return PyErr_NoMemory();  // larger than a bytes object can be
    }
    return result == VEMO_OK ? out.finish() : raiseFor(result);
}

// decompress(data, /, max_length=None, *, threads=1): the data of one or
// more whole streams back to back.
PyObject* decompress(PyObject* /*module*/, PyObject* args, PyObject* keywords) {
    static const char* names[] = {"", "max_length", "threads", nullptr};
    PyObject* data = nullptr;
    PyObject* maxLength = nullptr;
    PyObject* threadsArgument = nullptr;
    Py_buffer input;
    if (PyArg_ParseTupleAndKeywords(args, keywords, "O|O$O:decompress", const_cast<char**>(names),
                                    &data, &maxLength, &threadsArgument) == 0 ||
        PyObject_GetBuffer(data, &input, PyBUF_SIMPLE) != 0) {
        return nullptr;
    }
    std::size_t limit = kNoLimit;
    unsigned threads = 1;
    vemo_context* context = parseLimit(maxLength, limit) && parseThreads(threadsArgument, threads)
                                ? takeContext(threads)
                                : nullptr;
    if (context == nullptr) {
        PyBuffer_Release(&input);
        return nullptr;
    }
    Output out;
    // One byte of room past the limit tells data longer than it from data
    // of its length, at the cost of decoding one byte more.
    out.limit = limit >= kNoLimit ? kNoLimit : limit + 1;
    vemo_in_buffer in = inputOf(input);
    out.thread = PyEval_SaveThread();
    vemo_result result = VEMO_OK;
    do {
        vemo_decompress_begin(context);
        result = pushAll(in, out, decompressPush(context));
        // Each stream must be followed by another or by nothing.
    } while (result == VEMO_OK && in.pos < in.size);
    PyEval_RestoreThread(out.thread);
    giveBackContext(context);
    PyBuffer_Release(&input);
    if (out.failed) {
        return nullptr;
    }
    if (out.full || (result == VEMO_OK && out.size > limit)) {
        if (limit >= kNoLimit) {
            return PyErr_NoMemory();
        }
        return PyErr_Format(outputLimitError, "the data are longer than max_length (%zu bytes)",
                            limit);
    }
    if (result != VEMO_OK) {
        return raiseFor(result);
    }
    return out.finish();
}

// Compressor and Decompressor.

struct CompressorObject {
    PyObject_HEAD vemo_context* context;
    PyThread_type_lock lock;
    bool flushed;
};

struct DecompressorObject {
    PyObject_HEAD vemo_context* context;
    PyThread_type_lock lock;
    bool eof;
    bool needsInput;
    PyObject* unusedData;  // bytes
    // Input given but not yet taken, when room ran out before it did.
    char* pending;
    std::size_t pendingSize;
};

template <typename Object>
void deallocCoder(PyObject* self) {
    auto* object = reinterpret_cast<Object*>(self);
    if (object->context != nullptr) {
        giveBackContext(object->context);
    }
    if (object->lock != nullptr) {
        PyThread_free_lock(object->lock);
    }
    if constexpr (std::is_same_v<Object, DecompressorObject>) {
        Py_XDECREF(object->unusedData);
        PyMem_Free(object->pending);
    }
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

template <typename Object>
Object* newCoder(PyTypeObject* type, unsigned threads) {
    auto* object = reinterpret_cast<Object*>(type->tp_alloc(type, 0));
    if (object == nullptr) {
        return nullptr;
    }
    object->lock = PyThread_allocate_lock();
    if (object->lock == nullptr) {
        Py_DECREF(object);
        PyErr_SetString(PyExc_MemoryError, "cannot allocate a lock");
        return nullptr;
    }
    object->context = takeContext(threads);
    if (object->context == nullptr) {
        Py_DECREF(object);
        return nullptr;
    }
    return object;
}

PyObject* compressorNew(PyTypeObject* type, PyObject* args, PyObject* keywords) {
    static const char* names[] = {"format", "threads", nullptr};
    PyObject* formatArgument = nullptr;
    PyObject* threadsArgument = nullptr;
    vemo_format format = kDefaultFormat;
    unsigned threads = 1;
    if (PyArg_ParseTupleAndKeywords(args, keywords, "|O$O:Compressor", const_cast<char**>(names),
                                    &formatArgument, &threadsArgument) == 0 ||
        !parseFormat(formatArgument, format) || !parseThreads(threadsArgument, threads)) {
        return nullptr;
    }
    auto* object = newCoder<CompressorObject>(type, threads);
    if (object == nullptr) {
        return nullptr;
    }
    object->flushed = false;
    if (!beginCompression(object->context, format)) {
        Py_DECREF(object);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(object);
}

// One run of pushes of a Compressor, under its lock.
PyObject* compressorRun(CompressorObject* self, const Py_buffer* input, vemo_end end) {
    // Most pushes only gather input into the block, so the room starts
    // small and grows when a block's bytes come.
    Output out;
    out.firstRoom = kLeastRoom;
    vemo_in_buffer in = input == nullptr ? vemo_in_buffer{nullptr, 0, 0} : inputOf(*input);
    out.thread = PyEval_SaveThread();
    const vemo_result result = pushAll(in, out, compressPush(self->context, end));
    PyEval_RestoreThread(out.thread);
    if (out.failed) {
        return nullptr;
    }
    if (out.full) {
        return PyErr_NoMemory();
    }
    const vemo_result expected = end == VEMO_FINISH ? VEMO_OK : VEMO_PENDING;
    if (result != expected) {
        return raiseFor(result == VEMO_PENDING ? VEMO_INVALID : result);
    }
    return out.finish();
}

PyObject* compressorCompress(PyObject* self, PyObject* data) {
    auto* object = reinterpret_cast<CompressorObject*>(self);
    Py_buffer input;
    if (PyObject_GetBuffer(data, &input, PyBUF_SIMPLE) != 0) {
        return nullptr;
    }
    acquire(object->lock);
    PyObject* result = nullptr;
    if (object->flushed) {
        PyErr_SetString(PyExc_ValueError, "Compressor has been flushed");
    } else {
        result = compressorRun(object, &input, VEMO_CONTINUE);
    }
    PyThread_release_lock(object->lock);
    PyBuffer_Release(&input);
    return result;
}

PyObject* compressorFlush(PyObject* self, PyObject* /*unused*/) {
    auto* object = reinterpret_cast<CompressorObject*>(self);
    acquire(object->lock);
    PyObject* result = nullptr;
    if (object->flushed) {
        PyErr_SetString(PyExc_ValueError, "Repeated call to flush()");
    } else {
        result = compressorRun(object, nullptr, VEMO_FINISH);
        object->flushed = result != nullptr;
    }
    PyThread_release_lock(object->lock);
    return result;
}

PyObject* decompressorNew(PyTypeObject* type, PyObject* args, PyObject* keywords) {
    static const char* names[] = {"threads", nullptr};
    PyObject* threadsArgument = nullptr;
    unsigned threads = 1;
    if (PyArg_ParseTupleAndKeywords(args, keywords, "|$O:Decompressor", const_cast<char**>(names),
                                    &threadsArgument) == 0 ||
        !parseThreads(threadsArgument, threads)) {
        return nullptr;
    }
    auto* object = newCoder<DecompressorObject>(type, threads);
    if (object == nullptr) {
        return nullptr;
    }
    object->eof = false;
    object->needsInput = true;
    object->pending = nullptr;
    object->pendingSize = 0;
    object->unusedData = PyBytes_FromStringAndSize(nullptr, 0);
    if (object->unusedData == nullptr) {
        Py_DECREF(object);
        return nullptr;
    }
    vemo_decompress_begin(object->context);
    return reinterpret_cast<PyObject*>(object);
}

// Keeps the input from `in.pos` on for the next call. False with
// MemoryError set.
bool keepRest(DecompressorObject* self, const vemo_in_buffer& in) {
    const std::size_t rest = in.size - in.pos;
    const char* from = static_cast<const char*>(in.src) + in.pos;
    if (in.src == self->pending) {
        std::memmove(self->pending, from, rest);
    } else {
        PyMem_Free(self->pending);
        self->pending = static_cast<char*>(PyMem_Malloc(std::max<std::size_t>(rest, 1)));
        if (self->pending == nullptr) {
            self->pendingSize = 0;
            PyErr_NoMemory();
            return false;
        }
        std::memcpy(self->pending, from, rest);
    }
    self->pendingSize = rest;
    return true;
}

PyObject* decompressorRun(DecompressorObject* self, const Py_buffer& data, std::size_t limit) {
    // The input is what an earlier call left, then `data`.
    vemo_in_buffer in = inputOf(data);
    if (self->pendingSize > 0) {
        const auto size = static_cast<std::size_t>(data.len);
        char* joined = static_cast<char*>(PyMem_Realloc(self->pending, self->pendingSize + size));
        if (joined == nullptr) {
            return PyErr_NoMemory();
        }
        if (size > 0) {
            std::memcpy(joined + self->pendingSize, data.buf, size);
        }
        self->pending = joined;
        self->pendingSize += size;
        in = vemo_in_buffer{joined, self->pendingSize, 0};
    }
    Output out;
    out.limit = limit;
    out.thread = PyEval_SaveThread();
    const vemo_result result = pushAll(in, out, decompressPush(self->context));
    PyEval_RestoreThread(out.thread);
    if (out.failed) {
        return nullptr;
    }
    if (result == VEMO_OK) {
        self->eof = true;
        self->needsInput = false;
        PyObject* unused = PyBytes_FromStringAndSize(static_cast<const char*>(in.src) + in.pos,
                                                     static_cast<Py_ssize_t>(in.size - in.pos));
        if (unused == nullptr) {
            return nullptr;
        }
        Py_SETREF(self->unusedData, unused);
        PyMem_Free(self->pending);
        self->pending = nullptr;
        self->pendingSize = 0;
    } else if (result == VEMO_PENDING) {
        if (in.pos == in.size) {
            self->pendingSize = 0;
            // With the room used up, the decoder may have more to give
            // before it needs input.
            self->needsInput = !out.full;
        } else {
            if (!keepRest(self, in)) {
                return nullptr;
            }
            self->needsInput = false;
        }
    } else {
        return raiseFor(result);
    }
    return out.finish();
}

PyObject* decompressorDecompress(PyObject* self, PyObject* args, PyObject* keywords) {
    auto* object = reinterpret_cast<DecompressorObject*>(self);
    static const char* names[] = {"data", "max_length", nullptr};
    PyObject* argument = nullptr;
    Py_ssize_t maxLength = -1;
    Py_buffer data;
    if (PyArg_ParseTupleAndKeywords(args, keywords, "O|n:decompress", const_cast<char**>(names),
                                    &argument, &maxLength) == 0 ||
        PyObject_GetBuffer(argument, &data, PyBUF_SIMPLE) != 0) {
        return nullptr;
    }
    acquire(object->lock);
    PyObject* result = nullptr;
    if (object->eof) {
        PyErr_SetString(PyExc_EOFError, "End of stream already reached");
    } else {
        result = decompressorRun(object, data,
                                 maxLength < 0 ? kNoLimit : static_cast<std::size_t>(maxLength));
    }
    PyThread_release_lock(object->lock);
    PyBuffer_Release(&data);
    return result;
}

PyObject* decompressorEof(PyObject* self, void* /*closure*/) {
    return PyBool_FromLong(reinterpret_cast<DecompressorObject*>(self)->eof ? 1 : 0);
}

PyObject* decompressorNeedsInput(PyObject* self, void* /*closure*/) {
    return PyBool_FromLong(reinterpret_cast<DecompressorObject*>(self)->needsInput ? 1 : 0);
}

PyObject* decompressorUnusedData(PyObject* self, void* /*closure*/) {
    return Py_NewRef(reinterpret_cast<DecompressorObject*>(self)->unusedData);
}

// The threads coding for a Compressor or Decompressor: its workers, or 1
// for the calling thread alone.
template <typename Object>
PyObject* coderThreads(PyObject* self, void* /*closure*/) {
    const unsigned workers = vemo_threads(reinterpret_cast<Object*>(self)->context);
    return PyLong_FromUnsignedLong(workers == 0 ? 1 : workers);
}

constexpr const char* kThreadsDoc =
    "The workers this object was given (threads=0 resolved to the processors\n"
    "online), or 1 for the calling thread alone.";

PyGetSetDef compressorGetters[] = {
    {"threads", coderThreads<CompressorObject>, nullptr, kThreadsDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef compressorMethods[] = {
    {"compress", compressorCompress, METH_O,
     "compress($self, data, /)\n--\n\nTakes the bytes-like data into the stream and returns the "
     "compressed\nbytes ready so far, often none: data are coded a 16 MiB block at a time."},
    {"flush", compressorFlush, METH_NOARGS,
     "flush($self, /)\n--\n\nEnds the stream and returns the rest of it. The compressor takes "
     "nothing\nafterwards."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef decompressorMethods[] = {
    {"decompress",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompressorDecompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress($self, /, data, max_length=-1)\n--\n\nDecodes data, after any input an earlier "
     "call left, and returns at most\nmax_length bytes of the stream's data (all that is ready "
     "when "
     "negative).\nWhat is not decoded for want of room waits for the next call. At the\nstream's "
     "end eof turns true and the bytes after it go to unused_data."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef decompressorGetters[] = {
    {"eof", decompressorEof, nullptr, "True once the end of the stream has been decoded.", nullptr},
    {"needs_input", decompressorNeedsInput, nullptr,
     "False while decompress() can give more data without more input.", nullptr},
    {"unused_data", decompressorUnusedData, nullptr,
     "The bytes found after the end of the stream; empty before it.", nullptr},
    {"threads", coderThreads<DecompressorObject>, nullptr, kThreadsDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot compressorSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(compressorNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocCoder<CompressorObject>)},
    {Py_tp_methods, compressorMethods},
    {Py_tp_getset, compressorGetters},
    {Py_tp_doc,
     const_cast<char*>("Compressor(format=None, *, threads=1)\n--\n\nCompresses data handed in "
                       "piece by piece into one stream, in the format\n'raw' (the plain stream) or "
                       "'frame'; None is the default format. threads\nworkers (0: one per "
                       "processor online) serve it, each of THREAD_SIZE\nbytes, until it is "
                       "freed; 1 codes on the calling thread alone.")},
    {0, nullptr},
};

PyType_Slot decompressorSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(decompressorNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocCoder<DecompressorObject>)},
    {Py_tp_methods, decompressorMethods},
    {Py_tp_getset, decompressorGetters},
    {Py_tp_doc,
     const_cast<char*>("Decompressor(*, threads=1)\n--\n\nDecodes one stream, in either "
                       "format, handed in piece by piece.\nmax_length bounds what one call "
                       "returns and so the memory an untrusted\nstream can take. threads as for "
                       "Compressor.")},
    {0, nullptr},
};

PyType_Spec compressorSpec = {"vemo.Compressor", sizeof(CompressorObject), 0, Py_TPFLAGS_DEFAULT,
                              compressorSlots};
PyType_Spec decompressorSpec = {"vemo.Decompressor", sizeof(DecompressorObject), 0,
                                Py_TPFLAGS_DEFAULT, decompressorSlots};

PyMethodDef methods[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compress)),
     METH_VARARGS | METH_KEYWORDS,
     "compress($module, data, /, format=None, *, threads=1)\n--\n\nThe compressed stream of a "
     "bytes-like object, in the format 'raw' or\n'frame'; None is the default format. threads "
     "workers (0: one per processor\nonline) code it, each of THREAD_SIZE bytes for the call; 1 "
     "codes on the\ncalling thread alone. The bytes are the same for every count."},
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress($module, data, /, max_length=None, *, threads=1)\n--\n\nThe data of the whole "
     "compressed "
     "streams, of either format, stored back to\nback in a bytes-like object. Raises DamagedError "
     "when a stream is cut short\nor bytes that do not begin a stream follow one. With max_length, "
     "data longer\nthan that many bytes raise OutputLimitError instead, having decoded one byte\n"
     "past the limit, and none of the data is returned. A signal (Ctrl-C) is\nhandled between "
     "blocks. threads as for compress()."},
    {nullptr, nullptr, 0, nullptr},
};

void freeModule(void* /*module*/) {
    vemo_destroy_context(spareContext);
    spareContext = nullptr;
}

PyModuleDef moduleDefinition = {
    PyModuleDef_HEAD_INIT,
    "vemo._vemo",
    "The native core of vemo: one-shot calls, Compressor and Decompressor.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    freeModule,
};

bool addType(PyObject* module, PyType_Spec& shape, const char* name) {
    PyObject* type = PyType_FromSpec(&shape);
    if (type == nullptr) {
        return false;
    }
    const bool ok = PyModule_AddObjectRef(module, name, type) == 0;
    Py_DECREF(type);
    return ok;
}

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
        "The compressed input is damaged: cut short, followed by bytes that begin no\n"
        "stream, or not beginning as every stream does. Other damage of the plain\n"
        "stream goes unnoticed.",
        PyExc_ValueError, nullptr);
    outputLimitError = PyErr_NewExceptionWithDoc(
        "vemo.OutputLimitError",
        "The data of a stream are longer than the max_length given to decompress().\n"
        "The stream may be whole; it restores to more than the caller allowed.",
        PyExc_ValueError, nullptr);
    const char* defaultFormat = kDefaultFormat == VEMO_FORMAT_RAW ? "raw" : "frame";
    // Below 2^31, so a long on every system.
    const auto threadSize = static_cast<long>(vemo_thread_size());
    if (damagedError == nullptr || outputLimitError == nullptr ||
        PyModule_AddObjectRef(module, "DamagedError", damagedError) != 0 ||
        PyModule_AddObjectRef(module, "OutputLimitError", outputLimitError) != 0 ||
        PyModule_AddStringConstant(module, "DEFAULT_FORMAT", defaultFormat) != 0 ||
        PyModule_AddStringConstant(module, "__version__", vemo_version_string()) != 0 ||
        PyModule_AddIntConstant(module, "THREAD_SIZE", threadSize) != 0 ||
        !addType(module, compressorSpec, "Compressor") ||
        !addType(module, decompressorSpec, "Decompressor")) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
