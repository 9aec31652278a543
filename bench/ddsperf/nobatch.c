/* Preloaded into ddsperf to switch its write batching off: ddsperf turns batching on with
   dds_write_set_batch(true) and has no option against it. Fast DDS 2.9.1 cannot batch, so
   this gives the comparison sample for sample. */
#include <stdbool.h>

void dds_write_set_batch(bool enable) {
    (void)enable;
}
