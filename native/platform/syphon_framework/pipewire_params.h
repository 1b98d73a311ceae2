/* The SPA parameter objects of the video source, kept apart because the builder macros
 * rely on compound literals (a C feature that C++ compilers take as an extension). */
#ifndef PELMORA_PIPEWIRE_PARAMS_H
#define PELMORA_PIPEWIRE_PARAMS_H

#include <spa/pod/builder.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* EnumFormat: RGBA at exactly width x height, variable frame rate (a range whose default is 0/1). */
const struct spa_pod* pelmora_video_format(struct spa_pod_builder* builder, uint32_t width, uint32_t height);

/* Buffers (shared memory the consumer maps, one block of stride x height) and a Header meta. */
const struct spa_pod* pelmora_video_buffers(struct spa_pod_builder* builder, uint32_t stride, uint32_t height);
const struct spa_pod* pelmora_video_header_meta(struct spa_pod_builder* builder);

/* Reads the frame rate of a negotiated Format (0/1: variable); 0 on success. */
int pelmora_parse_video_rate(const struct spa_pod* format, uint32_t* num, uint32_t* denom);

/* Reads width and height from a negotiated Format; 0 on success. */
int pelmora_parse_video_size(const struct spa_pod* format, uint32_t* width, uint32_t* height, uint32_t* format_id);

#ifdef __cplusplus
}
#endif

#endif
