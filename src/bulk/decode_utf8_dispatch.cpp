// Whether the UTF-8 block decoder can run here (x86-64 with AVX2, BMI1,
// BMI2 and POPCNT), asked at open in code built without AVX2
// (decode_utf8_blocks.cpp is built with it and runs only where this said
// yes).

#include "bulk/decode_utf8_blocks.h"

bool big5hk2008_utf8_blocks_available()
{
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi") != 0 &&
           __builtin_cpu_supports("bmi2") != 0 && __builtin_cpu_supports("popcnt") != 0;
#else
    return false;
#endif
}
