// The same through the C++ wrapper.
#include <icv/icv_host.hpp>

#include <cstdio>

int main()
{
    try {
        const std::string out = icv::convert("UCS2BE", "big5hkscs2008", "A\xA4\x40");
        // Taking each byte as unsigned char stops 0x80 and above from sign-extending where char is
        // signed, printing FFFFFF80 for 80.
        for (unsigned char c : out)
            std::printf("%02X", c);
        std::printf("\n");
    } catch (const icv::error &e) {
        std::fprintf(stderr, "consumer: %s\n", e.what());
        return 1;
    }
}
