/* C user of the installed library: a still scene gives an empty mask and
 * a changed block becomes foreground. */
#include <korvix/korvix.h>

#include <stdio.h>
#include <string.h>

/* Runs twenty 32x24 frames through one korvix, and for each frame first sets the time, then
   computes the mask, then updates with both. Frames 1 to 19 are uniform and must give an empty
   mask. In frame 20 an 8x8 block rises from 100 to 220, and exit code 0 needs exactly 64 set
   pixels. */
#define W 32
#define H 24

static int count_set(const zv_image* mask) {
    int32_t stride = 0;
    const uint8_t* p = zv_image_read_pixels_c(mask, 0, &stride);
    int n = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) n += p[x + y * stride] != 0;
    return n;
}

int main(void) {
    static uint8_t pixels[W * H], index[W * H];
    korvix* k = korvix_create(W, H, 1, NULL);
    /* The image refers to pixels itself, so the memset calls in the loop change the frame without
       wrapping it again. */
    zv_image* frame = zv_image_wrap(pixels, W, ZV_FORMAT_U8, W, H);
    zv_image* thresh = zv_image_wrap(index, W, ZV_FORMAT_U8, W, H);
    if (!k || !frame || !thresh) return 1;
    int last = -1;
    for (int t = 1; t <= 20; ++t) {
        memset(pixels, 100, sizeof pixels);
        if (t == 20)
            for (int y = 4; y < 12; ++y) memset(pixels + y * W + 4, 220, 8);
        zv_image_set_time(frame, t);
        zv_image* mask = korvix_calc_foreground(k, frame, thresh);
        if (!mask) return 1;
        korvix_update(k, frame, mask);
        last = count_set(mask);
        if (t < 20 && last != 0) return 1;
        zv_image_delete(mask);
    }
    zv_image_delete(frame);
    zv_image_delete(thresh);
    korvix_delete(k);
    printf("consumer_c: %d foreground pixels\n", last);
    return last == 64 ? 0 : 1;
}
