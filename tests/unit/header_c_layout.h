/* The record layouts as the C compiler sees them (header_c_test.c). */
#ifndef NYM_HEADER_C_LAYOUT_H
#define NYM_HEADER_C_LAYOUT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NymCLayout {
    size_t parameter_entry, parameter_value;
    size_t table_entry, table_handle;
    size_t library_environment;
    size_t connection_options, connection_trace;
    size_t subrecord2, subrecord4, subrecord4_flags;
    size_t error_info, error_internal;
} NymCLayout;

void nym_c_layout(NymCLayout *out);

#ifdef __cplusplus
}
#endif

#endif
