// The exceptions the firmware handles, bound by handler name: one line each,
//
//     WIRROW_VECTOR(handler, exception number, "label")
//
// with exception numbers as the core counts them (15 SysTick, 16 + n for
// IRQ n). The board image's vector table puts each handler at its number
// (every other vector is the default handler), the simulator's native
// runner binds the same names in a firmware built for the host, and the
// image tools (tools/check_image.py, tools/target_figures.py) read this
// file as text, so keep each entry on one line in this form. A new handler
// is one line here and its definition in the firmware.
//
// No include guard: define WIRROW_VECTOR, include this file, and it is
// undefined again.
WIRROW_VECTOR(sys_tick_handler, 15, "SysTick")
WIRROW_VECTOR(usb_lp_can_rx0_isr, 36, "USB low priority")  // IRQ 20
WIRROW_VECTOR(tim1_up_isr, 41, "TIM1 update")              // IRQ 25
WIRROW_VECTOR(tim2_isr, 44, "TIM2")                        // IRQ 28
WIRROW_VECTOR(usart1_isr, 53, "USART1")                    // IRQ 37
#undef WIRROW_VECTOR
