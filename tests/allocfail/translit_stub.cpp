// A transliteration plug-in for the allocation tests: every character
// becomes "~".  Its only purpose is to be a real library that the module
// loads at open and must unload at close.
#include <icv/icv_module.h>

extern "C" __attribute__((visibility("default"))) int transliterate(uint32_t *result, size_t *result_len,
                                                                     const uint32_t * /*ucs4*/, size_t /*ucs4_len*/)
{
    result[0] = '~';
    *result_len = sizeof(uint32_t);
    return 1;
}
