/* Exits 0 when FILE is a sealed image, 1 when it is not, 2 when it cannot
 * be read. Reads it in pieces, as an updater would. */
#include "tailsum_image.h"
/* Either spelling reaches the header through tailsum::image. */
#include <tailsum/tailsum_image.h>

#include <stdio.h>

int main(int argc, char **argv)
{
    unsigned char piece[100];
    tailsum_image_check check;
    size_t n;
    FILE *file = argc == 2 ? fopen(argv[1], "rb") : NULL;
    if (file == NULL)
        return 2;
    tailsum_image_check_init(&check);
    while ((n = fread(piece, 1, sizeof piece, file)) > 0)
        tailsum_image_check_update(&check, piece, n);
    fclose(file);
    return tailsum_image_check_final(&check) ? 0 : 1;
}
