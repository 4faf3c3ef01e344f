"""BIG5-HKSCS:2008 for Python: the codec "big5hkscs2008" (also
"big5-hkscs-2008" and "big5hkscs_2008"), registered on import, over the
project's conversion modules through the loader library icvhost.

    import icv_hkscs
    text = data.decode("big5hkscs2008")          # or icv_hkscs.decode(data)
    data = text.encode("big5hkscs2008", "replace")

The loader library is found through ICV_HOST_LIBRARY, the location recorded
at install, the installed prefix's library directory, the build tree of a
source checkout, or the dynamic loader's search path (see _host.py).
"""

import codecs as _codecs

from ._codec import ALIASES, NAME, Codec, IncrementalDecoder, IncrementalEncoder, \
    StreamReader, StreamWriter, decode, encode
from ._host import LIBRARY_ENV, LibraryNotFound

__all__ = ["NAME", "ALIASES", "decode", "encode", "Codec", "IncrementalDecoder",
           "IncrementalEncoder", "StreamReader", "StreamWriter", "LibraryNotFound",
           "LIBRARY_ENV"]

_codecs.register(_codec.search)
