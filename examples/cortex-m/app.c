/* The application: started by the bootloader from its slot. */
#include <stdio.h>

int main(void)
{
    printf("app: running from the slot at 0x%08x\n", SLOT_ADDRESS);
    return 0;
}
