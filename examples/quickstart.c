/* Quick start: a subtractor on generated frames.
 *
 * A noisy textured background, empty while the subtractor learns it (the
 * first 14 frames with the default parameters), then a 16x16 dark square
 * moving across it. Each frame goes through korvix_calc_foreground and
 * korvix_update; the program prints the share of foreground pixels and where
 * the foreground's centre lies, next to where the square really is. It exits with 1 when the square is not
 * found once the subtractor has learnt its background.
 *
 *   quickstart [FRAMES]
 */
#include <korvix/korvix.h>

#include <stdio.h>
#include <stdlib.h>

enum { WIDTH = 160, HEIGHT = 120, SQUARE = 16 };

/* Small deterministic noise: an integer hash of frame and pixel. */
static unsigned hash3(unsigned a, unsigned b, unsigned c) {
    unsigned v = a * 0x9e3779b9u ^ b * 0x85ebca6bu ^ c * 0xc2b2ae35u;
    v ^= v >> 15;
    v *= 0x2c1b3c6du;
    v ^= v >> 12;
    return v;
}

enum { SQUARE_ENTERS = 14 };

/* Where the square is in frame i (0-based); 0 when it is not there yet. */
static int square_position(int frame, int* x, int* y) {
    int t = frame - SQUARE_ENTERS;
    *x = 8 + (t * 2) % (WIDTH - SQUARE - 8);
    *y = 16 + t % (HEIGHT - SQUARE - 16);
    return t >= 0;
}

/* Frame i: texture + noise of +-3 grey levels, the square on top. */
static zv_image* make_frame(int frame) {
    zv_image* image = zv_image_create(NULL, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, WIDTH, HEIGHT, NULL);
    if (!image) return NULL;
    int32_t stride = 0;
    uint8_t* pixels = zv_image_write_pixels_c(image, 0, &stride);
    int sx, sy;
    int present = square_position(frame, &sx, &sy);
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            int v = 110 + ((x * 7 + y * 13) % 48) + (int)(hash3(0, x, y) % 16);
            if (present && x >= sx && x < sx + SQUARE && y >= sy && y < sy + SQUARE) v = 30 + ((x - sx) ^ (y - sy));
            v += (int)(hash3(frame + 1, x, y) % 7) - 3;
            pixels[x + y * stride] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
    zv_image_set_time(image, frame + 1); /* every frame its own time stamp */
    return image;
}

int main(int argc, char** argv) {
    int frames = argc > 1 ? atoi(argv[1]) : 40;
    if (frames < 1) {
        fprintf(stderr, "usage: quickstart [FRAMES >= 1]\n");
        return 2;
    }

    korvix* k = korvix_create(WIDTH, HEIGHT, 1, NULL); /* defaults, two worker threads */
    zv_image* index = zv_image_create(NULL, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, WIDTH, HEIGHT, NULL);
    if (!k || !index) {
        korvix_delete(k);
        zv_image_delete(index);
        return 1;
    }
    int32_t value = 0;
    zv_pixop_single(index, 0, ZV_PIX_SET, &value); /* the smallest threshold everywhere */

    int searched = 0, found = 0;
    for (int i = 0; i < frames; ++i) {
        zv_image* frame = make_frame(i);
        zv_image* fg = frame ? korvix_calc_foreground(k, frame, index) : NULL;
        if (!fg) {
            zv_image_delete(frame);
            korvix_delete(k);
            zv_image_delete(index);
            return 1;
        }
        int initialised = korvix_is_initialized(k);

        /* Share and centre of the foreground. */
        int32_t stride = 0;
        const uint8_t* mask = zv_image_read_pixels_c(fg, 0, &stride);
        long count = 0, sum_x = 0, sum_y = 0;
        for (int y = 0; y < HEIGHT; ++y)
            for (int x = 0; x < WIDTH; ++x)
                if (mask[x + y * stride]) {
                    ++count;
                    sum_x += x;
                    sum_y += y;
                }
        int sx, sy;
        int present = square_position(i, &sx, &sy);
        double tx = sx + (SQUARE - 1) / 2.0, ty = sy + (SQUARE - 1) / 2.0;
        printf("frame %3d: foreground %5.2f%%", i + 1, 100.0 * count / (WIDTH * HEIGHT));
        if (!initialised) {
            printf("  (learning the background)\n");
        } else if (!present) {
            printf("  (no square yet)%s\n", count ? "  FALSE FOREGROUND" : "");
        } else if (count == 0) {
            printf("  square not found (it is at %.1f, %.1f)\n", tx, ty);
            ++searched;
        } else {
            double cx = (double)sum_x / count, cy = (double)sum_y / count;
            int hit = cx > tx - 3 && cx < tx + 3 && cy > ty - 3 && cy < ty + 3;
            printf("  square found at %.1f, %.1f (it is at %.1f, %.1f)%s\n", cx, cy, tx, ty,
                   hit ? "" : "  MISSED");
            ++searched;
            found += hit;
        }

        korvix_update(k, frame, fg); /* learn the frame, except where it is foreground */
        zv_image_delete(fg);
        zv_image_delete(frame);
    }

    printf("%d frames, square found in %d of the %d frames that show it\n", frames, found, searched);
    korvix_delete(k);
    zv_image_delete(index);
    return found == searched ? 0 : 1;
}
