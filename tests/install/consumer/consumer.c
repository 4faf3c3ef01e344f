/* Converts "A" and U+4E00 from BIG5-HKSCS:2008 and prints the UCS-2BE bytes
 * in hex, then the module file it used. */
#include <icv/icv_host.h>

#include <stdio.h>

int main(void)
{
    icv_converter *cv = icv_host_open("UCS-2BE", "BIG5-HKSCS:2008", 0);
    if (cv == NULL) {
        fprintf(stderr, "consumer: %s\n", icv_host_last_error());
        return 1;
    }
    const char in[] = "A\xA4\x40";
    const char *ip = in;
    size_t il = 3;
    char out[16];
    char *op = out;
    size_t ol = sizeof out;
    if (icv_host_convert(cv, &ip, &il, &op, &ol) == (size_t)-1 || icv_host_reset(cv, &op, &ol) == (size_t)-1) {
        fprintf(stderr, "consumer: %s\n", icv_host_last_error());
        return 1;
    }
    for (const char *p = out; p < op; ++p)
        printf("%02X", (unsigned char)*p);
    printf(" %s\n", icv_host_module_path(cv));
    icv_host_close(cv);
    return 0;
}
