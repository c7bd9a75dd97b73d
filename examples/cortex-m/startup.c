/* Start-up code of both images: the vector table, and a reset handler that
 * copies .data, clears .bss, opens the semihosting handles and runs main,
 * whose result becomes the exit status. */
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

extern uint32_t __data_load[], __data_start[], __data_end[], __bss_start[], __bss_end[];
extern uint32_t __stack_top[];
extern void initialise_monitor_handles(void);
int main(void);

void reset_handler(void)
{
    const uint32_t *from = __data_load;
    uint32_t *to;
    for (to = __data_start; to < __data_end;)
        *to++ = *from++;
    for (to = __bss_start; to < __bss_end;)
        *to++ = 0;
    initialise_monitor_handles();
    exit(main());
}

/* newlib's exit calls _fini, which the start files left out by
 * -nostartfiles would give; there is nothing to finish. */
void _fini(void)
{
}

/* A fault ends the run with a status of its own instead of a hang. */
static void fault_handler(void)
{
    _exit(3);
}

/* The initial stack pointer, then the reset handler and the faults (NMI,
 * HardFault, MemManage, BusFault, UsageFault); no interrupt is enabled. */
__attribute__((section(".vectors"), used)) static const struct {
    uint32_t *initial_stack;
    void (*handler[6])(void);
} vector_table = {__stack_top, {reset_handler, fault_handler, fault_handler, fault_handler, fault_handler,
                                fault_handler}};
