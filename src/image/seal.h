// tailsum's run: an exact copy of a source file followed by its CRC-32
// trailer, least significant byte first, checked by reading it back and
// stored on the disk. Prints nothing: the caller reports the outcome.
#ifndef TAILSUM_IMAGE_SEAL_H
#define TAILSUM_IMAGE_SEAL_H

// Where a seal stopped; sealed when the image was written, read back and
// stored.
enum class SealStep {
    sealed,
    open_source,     // the source could not be opened
    source_status,   // its status could not be read, or it has 2^31 bytes or more
    map_source,      // it could not be mapped (an empty file, a folder, a FIFO)
    source_changed,  // it changed while it was read or copied
    same_file,       // the destination is the source, by some name
    write_copy,      // the copy could not be written
    write_trailer,   // the trailer could not be appended
    read_back,       // the destination does not read back as this run's image, or is not stored
};

struct SealOutcome {
    SealStep step;
    int error;          // the errno the system gave for the step (EISDIR for a folder as source), or 0
    int source_fd;      // the source's descriptor, as tailsum's mapping messages name it
    bool has_crc;       // the source's CRC was computed
    unsigned int crc;
};

// Seals src into dest as tailsum does. report_crc, when not null, is called
// with context once the CRC is known, before dest is written. soft_crc32_init
// must have run.
SealOutcome seal_file(const char* src, const char* dest, void (*report_crc)(unsigned int crc, void* context),
                      void* context);

#endif
