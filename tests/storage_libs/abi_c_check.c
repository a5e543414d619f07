/* Compiled as C11: the storage headers' layouts and static assertions hold for C callers too. */
#include "storage_abi/vessa3.h"

int storage_abi_c_check_size(void) {
    return (int)(sizeof(qelt_process) + sizeof(vs_dir) + sizeof(vs_file) + sizeof(vs_error));
}
