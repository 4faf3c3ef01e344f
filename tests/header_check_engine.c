/* The engine's header must compile as strict C99 too: it describes the
 * layout of what the modules export beside their entry points. */
#include <icv/icv_engine.h>

#include <stdio.h>

typedef size_t (*generic_iconv_fn)(generic_state *st, const char **inbuf, size_t *inbytesleft,
                                   char **outbuf, size_t *outbytesleft);

int main(void)
{
    generic_iconv_fn convert = &_generic_iconv;
    const encoding_desc *source = &big5hk2008_desc;
    generic_state st = {0};
    encoding_desc desc = {0};
    comp_entry row = {{0x00EA, 0x0304, 0, 0}, 2, GENERIC_PINC_BASE};
    code_pair pair = {0xA140, 0x3000};

    st.flags = CV_SKIP_NUL | CV_SUBST_INVALID | CV_TRANSLIT;
    st.from_enc = &desc;
    st.comp_table = &row;
    printf("%u %u %u %d\n", (unsigned)st.flags, (unsigned)row.seq_len, (unsigned)pair.value,
           convert != NULL && source != NULL && GENERIC_HEX_BUF_SIZE == 6);
    return 0;
}
