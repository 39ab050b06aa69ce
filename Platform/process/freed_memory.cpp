/*
 * Hands free heap memory back to the system through glibc's malloc_trim.
 */
#include <malloc.h>

#include "Platform/process/process.h"

namespace brenmoor::platform {

void ReturnFreedMemory() { ::malloc_trim(0); }

}  // namespace brenmoor::platform
