// tailsum: writes an exact copy of a file followed by a four-byte CRC-32
// trailer, least significant byte first. Every message goes to standard
// output; the exit status is 1 when the sealed image was written completely
// and 255 on every failure.
#include "file_helpers.h"
#include "soft_crc32.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

void print_help()
{
    std::printf("tailsum src_file_name dest_file_name\n");
    std::fflush(stdout);
}

static void line_feed_and_flush()
{
    std::printf("\n");
    std::fflush(stdout);
}

static int report_usage_error()
{
    std::printf(" arg error, arg format :\n");
    line_feed_and_flush();
    print_help();
    return -1;
}

static void echo_paths(const char* src, const char* dest)
{
    std::printf("src_file_name is : %s\n", src);
    std::printf("dest_file_name is : %s", dest);
    line_feed_and_flush();
}

// Opens and maps the source; on failure nothing is left open.
static bool open_source(const char* src, int* fd, unsigned int* length, unsigned char** image)
{
    *fd = open(src, O_RDONLY);
    if (*fd < 0) {
        std::printf("open src file error");
        return false;
    }
    if (!map_file_to_memory(*fd, length, image)) {
        close(*fd);
        std::printf("map file fail \n");
        return false;
    }
    return true;
}

static void report_crc(unsigned int crc)
{
    std::printf("crc is %u", crc);
    line_feed_and_flush();
}

// True when dest leads to the source's inode: the same path, a symbolic link
// or a hard link. Writing there would truncate the image while it is mapped.
static bool is_source_file(int src_fd, const char* dest)
{
    struct stat src_st;
    struct stat dest_st;
    if (fstat(src_fd, &src_st) != 0 || stat(dest, &dest_st) != 0)
        return false;
    return src_st.st_dev == dest_st.st_dev && src_st.st_ino == dest_st.st_ino;
}

// Writes the copy of the image, then appends the CRC trailer. Returns the
// exit status.
static int write_sealed_image(const char* dest, int src_fd, const unsigned char* image,
                              unsigned int length, unsigned int crc)
{
    if (is_source_file(src_fd, dest)) {
        std::printf("dest file is src file \n");
        return -1;
    }
    int count = static_cast<int>(length);
    if (WriteFile(dest, reinterpret_cast<const char*>(image), count) != count) {
        std::printf("write fail \n");
        return -1;
    }
    const char trailer[4] = {
        static_cast<char>(crc & 0xFF),
        static_cast<char>((crc >> 8) & 0xFF),
        static_cast<char>((crc >> 16) & 0xFF),
        static_cast<char>((crc >> 24) & 0xFF),
    };
    if (AppendToFile(dest, trailer, 4) != 4) {
        std::printf("write crc fail ");
        line_feed_and_flush();
        return -1;
    }
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 3)
        return report_usage_error();
    const char* src = argv[1];
    const char* dest = argv[2];
    echo_paths(src, dest);
    soft_crc32_init();

    int fd;
    unsigned int length;
    unsigned char* image;
    if (!open_source(src, &fd, &length, &image))
        return -1;
    unsigned int crc = soft_crc32(image, static_cast<int>(length), 0);
    report_crc(crc);
    int status = write_sealed_image(dest, fd, image, length, crc);
    munmap(image, length);
    close(fd);
    return status;
}
