/* A C application of the installed metadata library, built with
 * pkg-config gstkorvixmeta-1.0: attaches a camera move to a buffer and reads
 * it back. */
#include <korvix/gstkorvixmeta.h>

#include <stdio.h>

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    GstBuffer* buffer = gst_buffer_new_allocate(NULL, 16, NULL);
    const gfloat m[9] = {1, 0, 2, 0, 1, 3, 0, 0, 1};
    if (!gst_buffer_add_korvix_homography_meta(buffer, m)) return 1;
    GstKorvixHomographyMeta* meta = gst_buffer_get_korvix_homography_meta(buffer);
    const int ok = meta && meta->m[2] == 2 && meta->m[5] == 3;
    gst_buffer_unref(buffer);
    printf("homography meta: %s\n", ok ? "ok" : "wrong");
    return ok ? 0 : 1;
}
