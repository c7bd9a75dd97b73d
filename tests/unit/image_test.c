/* The device image check (src/device) against fixed values and the bitwise
 * reference CRC, for the variant chosen by the same macro as the check.
 * Plain C99 so that it runs wherever the check does: on every host, under
 * qemu-user and bare metal with semihosting. Prints each failure, then
 * "N passed, N failed"; exits 0 only when none failed. */
#include "tailsum_image.h"
#include "bitwise_crc32.h"

#include <stdio.h>
#include <string.h>

#if defined(TAILSUM_IMAGE_SMALL)
#define VARIANT "small"
#elif defined(TAILSUM_IMAGE_FAST)
#define VARIANT "fast"
#else
#define VARIANT "default"
#endif
#if defined(__ARM_FEATURE_CRC32) && !defined(TAILSUM_IMAGE_SMALL)
#define INSTRUCTIONS ", ARMv8 CRC32 instructions"
#else
#define INSTRUCTIONS ""
#endif

#define MAX_LENGTH 300  /* every length up to this, at every alignment */
#define MAX_ALIGNMENT 8 /* offsets 0 to 7 from an 8-byte boundary */

static unsigned long passed, failed;

/* Counts one check; prints the first failures with the case's numbers. */
static void expect(bool ok, const char *what, unsigned long a, unsigned long b, unsigned long got,
                   unsigned long want)
{
    if (ok) {
        passed++;
        return;
    }
    if (++failed <= 20)
        printf("FAIL %s (%lu, %lu): got 0x%08lx, expected 0x%08lx\n", what, a, b, got, want);
}

static void expect_crc(uint32_t got, uint32_t want, const char *what, unsigned long a, unsigned long b)
{
    expect(got == want, what, a, b, got, want);
}

static void expect_verdict(bool got, bool want, const char *what, unsigned long a, unsigned long b)
{
    expect(got == want, what, a, b, got, want);
}

static uint32_t random_state = 0x2545F491u;

static uint32_t random_u32(void) /* xorshift32: the same sequence everywhere */
{
    random_state ^= random_state << 13;
    random_state ^= random_state >> 17;
    random_state ^= random_state << 5;
    return random_state;
}

static void random_fill(unsigned char *p, size_t len)
{
    size_t i;
    for (i = 0; i < len; i++)
        p[i] = (unsigned char)random_u32();
}

/* Room for a sealed image of MAX_LENGTH bytes at any alignment; the union
 * gives the buffer an 8-byte boundary to count offsets from. */
static union {
    uint64_t align;
    unsigned char bytes[MAX_LENGTH + 4 + MAX_ALIGNMENT];
} buffer;

/* body_len bytes at p, then their CRC least significant byte first, as the
 * sealing tool writes it. Returns the image length. */
static size_t seal(unsigned char *p, size_t body_len)
{
    uint32_t crc = bitwise_crc32(p, body_len, 0);
    int i;
    for (i = 0; i < 4; i++)
        p[body_len + (size_t)i] = (unsigned char)(crc >> (8 * i));
    return body_len + 4;
}

/* The streaming verdict with the image fed in random pieces of 0 to 16
 * bytes; an empty piece passes NULL. */
static bool check_in_pieces(const unsigned char *p, size_t len)
{
    tailsum_image_check check;
    size_t done = 0;
    tailsum_image_check_init(&check);
    while (done < len) {
        size_t piece = (size_t)(random_u32() % 17u);
        if (piece > len - done)
            piece = len - done;
        tailsum_image_check_update(&check, piece == 0 ? NULL : p + done, piece);
        done += piece;
    }
    return tailsum_image_check_final(&check);
}

struct vector {
    const char *name;
    const char *data;
    size_t len;
    uint32_t start;
    uint32_t expected;
};

static const struct vector text_vectors[] = {
    {"empty from 0", "", 0, 0, 0},
    {"empty keeps the register", "", 0, 0x12345678u, 0x12345678u},
    {"abc", "abc", 3, 0, 0xCA6598D0u},
    {"digits", "123456789", 9, 0, 0x2DFD2D88u},
    {"0x80 gives the polynomial", "\x80", 1, 0, 0xEDB88320u},
    {"zeros from 0 stay 0", "\0\0\0\0\0\0\0\0\0", 9, 0, 0},
    {"sealed abc", "abc\xd0\x98\x65\xca", 7, 0, 0},
    /* The usual CRC-32 check value 0xCBF43926 through the inversion. */
    {"digits, inverted", "123456789", 9, 0xFFFFFFFFu, 0xCBF43926u ^ 0xFFFFFFFFu},
};

/* The byte pattern (7 * i + 3) mod 256, fixed values of the host suite. */
struct pattern_vector {
    size_t len;
    uint32_t start;
    uint32_t expected;
};

static const struct pattern_vector pattern_vectors[] = {
    {15, 0, 0xABB29D3Bu},  {16, 0, 0xF5A476CAu},  {17, 0, 0xB248AF5Eu},           {63, 0, 0x5F9FD6CEu},
    {64, 0, 0xBE548FC6u},  {65, 0, 0x70D4A000u},  {255, 0, 0x7E74FD3Eu},          {256, 0, 0x7514D761u},
    {257, 0, 0xA3C914A3u}, {1000, 0, 0x11B73DC6u}, {64, 0xFFFFFFFFu, 0x3426130Fu}, {256, 0xFFFFFFFFu, 0x877DADC6u},
};

static void fixed_vectors(void)
{
    static unsigned char pattern[1000];
    size_t i;
    for (i = 0; i < sizeof text_vectors / sizeof text_vectors[0]; i++) {
        const struct vector *v = &text_vectors[i];
        expect_crc(tailsum_crc32(v->start, v->data, v->len), v->expected, v->name, v->len, v->start);
    }
    expect_crc(tailsum_crc32(0xDEADBEEFu, NULL, 0), 0xDEADBEEFu, "NULL with length 0", 0, 0);
    for (i = 0; i < sizeof pattern; i++)
        pattern[i] = (unsigned char)(7 * i + 3);
    for (i = 0; i < sizeof pattern_vectors / sizeof pattern_vectors[0]; i++) {
        const struct pattern_vector *v = &pattern_vectors[i];
        expect_crc(tailsum_crc32(v->start, pattern, v->len), v->expected, "pattern", v->len, v->start);
    }
}

/* Every length at every alignment, each from a random register; also split
 * at a random point and continued from the first part's register. */
static void every_length_and_alignment(void)
{
    size_t offset, len;
    random_fill(buffer.bytes, sizeof buffer.bytes);
    for (offset = 0; offset < MAX_ALIGNMENT; offset++) {
        const unsigned char *p = buffer.bytes + offset;
        for (len = 0; len <= MAX_LENGTH; len++) {
            uint32_t start = random_u32();
            uint32_t want = bitwise_crc32(p, len, start);
            size_t split = len == 0 ? 0 : (size_t)(random_u32() % (len + 1));
            expect_crc(tailsum_crc32(start, p, len), want, "length, offset", len, offset);
            expect_crc(tailsum_crc32(tailsum_crc32(start, p, split), p + split, len - split), want,
                       "split at, length", split, len);
        }
    }
}

/* Sealed images of every body length at every alignment are accepted, whole
 * and in pieces; without its trailer (an empty body) an image is not. */
static void sealed_images(void)
{
    size_t offset, body;
    for (offset = 0; offset < MAX_ALIGNMENT; offset++) {
        unsigned char *p = buffer.bytes + offset;
        for (body = 0; body <= MAX_LENGTH; body++) {
            size_t len;
            random_fill(p, body);
            len = seal(p, body);
            expect_verdict(tailsum_image_is_sealed(p, len), body > 0, "sealed, body length", body, offset);
            expect_verdict(check_in_pieces(p, len), body > 0, "in pieces, body length", body, offset);
        }
    }
}

/* One flipped bit anywhere in a sealed image, trailer included, is caught. */
static void flipped_bits(void)
{
    static const size_t bodies[] = {1, 2, 5, 31, 64, 257};
    size_t i, bit;
    for (i = 0; i < sizeof bodies / sizeof bodies[0]; i++) {
        unsigned char *p = buffer.bytes + i % MAX_ALIGNMENT;
        size_t len;
        random_fill(p, bodies[i]);
        len = seal(p, bodies[i]);
        for (bit = 0; bit < 8 * len; bit++) {
            unsigned char mask = (unsigned char)(1u << (bit % 8));
            p[bit / 8] ^= mask;
            expect_verdict(tailsum_image_is_sealed(p, len), false, "flipped bit, length", bit, len);
            expect_verdict(check_in_pieces(p, len), false, "flipped bit in pieces, length", bit, len);
            p[bit / 8] ^= mask;
        }
        expect_verdict(tailsum_image_is_sealed(p, len), true, "restored, length", len, 0);
    }
}

/* Zeros have a CRC of 0, so only the length rejects 0 to 4 of them. */
static void short_inputs(void)
{
    static const unsigned char zeros[5] = {0, 0, 0, 0, 0};
    size_t len;
    expect_verdict(tailsum_image_is_sealed(NULL, 0), false, "NULL, length", 0, 0);
    for (len = 0; len <= 5; len++) {
        bool want = len == 5; /* a 0 byte and its trailer of zeros */
        expect_verdict(tailsum_image_is_sealed(zeros, len), want, "zeros, length", len, 0);
        expect_verdict(check_in_pieces(zeros, len), want, "zeros in pieces, length", len, 0);
    }
}

/* Checks share nothing: two fed in turn, and a copy taken halfway, each
 * give their own verdict. The byte count stops at SIZE_MAX. */
static void independent_checks(void)
{
    static unsigned char good[104], bad[104];
    tailsum_image_check a, b, copy;
    size_t len, done;
    random_fill(good, 100);
    len = seal(good, 100);
    memcpy(bad, good, len);
    bad[50] ^= 0x10;
    tailsum_image_check_init(&a);
    tailsum_image_check_init(&b);
    for (done = 0; done < len; done += 13) {
        size_t piece = len - done < 13 ? len - done : 13;
        tailsum_image_check_update(&a, good + done, piece);
        tailsum_image_check_update(&b, bad + done, piece);
        if (done == 52)
            copy = a;
    }
    expect_verdict(tailsum_image_check_final(&a), true, "good fed in turn", len, 0);
    expect_verdict(tailsum_image_check_final(&b), false, "bad fed in turn", len, 0);
    expect_verdict(tailsum_image_check_final(&a), true, "final twice", len, 0);
    tailsum_image_check_update(&copy, good + 65, len - 65);
    expect_verdict(tailsum_image_check_final(&copy), true, "copy continued", len, 0);

    tailsum_image_check_init(&a);
    a.length = SIZE_MAX - 2;
    tailsum_image_check_update(&a, good, len);
    expect(a.length == SIZE_MAX, "count stops at SIZE_MAX", len, 0, (unsigned long)a.length,
           (unsigned long)SIZE_MAX);
    expect_verdict(tailsum_image_check_final(&a), true, "count at SIZE_MAX", len, 0);
}

int main(void)
{
    printf("tailsum_image, %s variant%s\n", VARIANT, INSTRUCTIONS);
    fixed_vectors();
    every_length_and_alignment();
    sealed_images();
    flipped_bits();
    short_inputs();
    independent_checks();
    printf("%lu passed, %lu failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
