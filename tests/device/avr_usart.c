/* stdout of the AVR test programs on USART0, and the end of the run: the
 * simulator (simavr) prints what the program sends, and stops when the
 * program sleeps with interrupts off, which it does once main returns. */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <stdio.h>

static int usart_put(char c, FILE *stream)
{
    (void)stream;
    loop_until_bit_is_set(UCSR0A, UDRE0);
    UDR0 = (uint8_t)c;
    return 0;
}

static FILE usart = FDEV_SETUP_STREAM(usart_put, NULL, _FDEV_SETUP_WRITE);

__attribute__((constructor)) static void open_usart(void)
{
    UCSR0B = _BV(TXEN0);
    stdout = &usart;
}

/* Runs from exit, after main. */
__attribute__((destructor)) static void stop(void)
{
    loop_until_bit_is_set(UCSR0A, UDRE0);
    cli();
    sleep_enable();
    sleep_cpu();
}
