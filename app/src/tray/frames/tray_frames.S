/* The tray figure's frames, built into the program as they are in this folder. The
   assembler finds the files through the include path the build gives it. */
	.section .rodata.zelto_tray_frames,"a",@progbits
	.balign 16
	.globl zelto_tray_frames_begin
	.hidden zelto_tray_frames_begin
zelto_tray_frames_begin:
	.globl zelto_tray_frame_0
	.hidden zelto_tray_frame_0
zelto_tray_frame_0:
	.incbin "tray_frame_0.png"
	.globl zelto_tray_frame_1
	.hidden zelto_tray_frame_1
zelto_tray_frame_1:
	.incbin "tray_frame_1.png"
	.globl zelto_tray_frame_2
	.hidden zelto_tray_frame_2
zelto_tray_frame_2:
	.incbin "tray_frame_2.png"
	.globl zelto_tray_frame_3
	.hidden zelto_tray_frame_3
zelto_tray_frame_3:
	.incbin "tray_frame_3.png"
	.globl zelto_tray_frame_4
	.hidden zelto_tray_frame_4
zelto_tray_frame_4:
	.incbin "tray_frame_4.png"
	.globl zelto_tray_frame_5
	.hidden zelto_tray_frame_5
zelto_tray_frame_5:
	.incbin "tray_frame_5.png"
	.globl zelto_tray_frame_6
	.hidden zelto_tray_frame_6
zelto_tray_frame_6:
	.incbin "tray_frame_6.png"
	.globl zelto_tray_frame_7
	.hidden zelto_tray_frame_7
zelto_tray_frame_7:
	.incbin "tray_frame_7.png"
	.globl zelto_tray_frames_end
	.hidden zelto_tray_frames_end
zelto_tray_frames_end:
	.section .note.GNU-stack,"",@progbits
