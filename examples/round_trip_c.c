/* A C program built against an installed vemo: compresses a text into a
 * buffer of vemo_compress_bound bytes, restores it through the callback
 * stream calls into memory, and checks that the bytes came back. Exit
 * status 0 when they did. */
#include <stdio.h>
#include <string.h>

#include <vemo/vemo.h>

/* A memory region read from the start, or filled up to its capacity. */
struct region {
    unsigned char* bytes;
    size_t size;
    size_t capacity;
    size_t at;
};

static ptrdiff_t read_region(void* opaque, void* buffer, size_t capacity) {
    struct region* r = (struct region*)opaque;
    size_t n = r->size - r->at;
    if (n > capacity) {
        n = capacity;
    }
    memcpy(buffer, r->bytes + r->at, n);
    r->at += n;
    return (ptrdiff_t)n;
}

static int write_region(void* opaque, const void* bytes, size_t size) {
    struct region* r = (struct region*)opaque;
    if (size > r->capacity - r->size) {
        return -1;
    }
    memcpy(r->bytes + r->size, bytes, size);
    r->size += size;
    return 0;
}

int main(void) {
    static const char text[] = "one context, one call at a time; one context, one call at a time";
    unsigned char packed[512];
    unsigned char restored[sizeof text];
    size_t packed_size = 0;
    struct region source = {packed, 0, sizeof packed, 0};
    struct region sink = {restored, 0, sizeof restored, 0};
    vemo_totals totals = {0, 0};
    vemo_result result;
    int ok;

    vemo_context* context = vemo_create_context(); /* about 21 MiB, all the state */
    if (context == NULL || vemo_compress_bound(sizeof text) > sizeof packed) {
        return 1;
    }
    result = vemo_compress_buffer(context, text, sizeof text, packed, sizeof packed, &packed_size);
    if (result == VEMO_OK) {
        source.size = packed_size;
        result = vemo_decompress_stream(context, read_region, &source, write_region, &sink,
                                        &totals);
    }
    ok = result == VEMO_OK && totals.bytes_in == packed_size && sink.size == sizeof text &&
         memcmp(restored, text, sizeof text) == 0;
    vemo_destroy_context(context);
    printf("vemo %s (%u): %u bytes to %u (bound %u) and back: %s\n", vemo_version_string(),
           vemo_version_number(), (unsigned)sizeof text, (unsigned)packed_size,
           (unsigned)vemo_compress_bound(sizeof text), ok ? "ok" : vemo_result_message(result));
    return ok ? 0 : 1;
}
