"""BIG5-HKSCS:2008 for Python: the codec "big5hkscs2008", registered on
import, over the project's conversion modules through the loader library
icvhost.  Its names are the tool's spellings of the 2008 edition
("BIG5-HKSCS2008", "BIG5-HKSCS:2008", "big5-hkscs2008", ...) and
"big5-hkscs-2008"; "big5hkscs" without the year stays Python's own codec.

    import icv_hkscs
    text = data.decode("big5hkscs2008")          # or icv_hkscs.decode(data)
    data = text.encode("big5hkscs2008", "replace")

The loader library is found through ICV_HOST_LIBRARY, the location recorded
at install, the installed prefix's library directory, the build tree of a
source checkout, or the dynamic loader's search path (see _host.py).
"""

import codecs as _codecs

# The project's version (project() in the top CMakeLists.txt; a test keeps
# the two equal, and pyproject.toml reads it from here).
__version__ = "1.0.0"

from ._codec import ALIASES, NAME, Codec, IncrementalDecoder, IncrementalEncoder, \
    StreamReader, StreamWriter, decode, encode
from ._host import LIBRARY_ENV, LibraryNotFound

__all__ = ["__version__", "NAME", "ALIASES", "decode", "encode", "Codec", "IncrementalDecoder",
           "IncrementalEncoder", "StreamReader", "StreamWriter", "LibraryNotFound",
           "LIBRARY_ENV"]

_codecs.register(_codec.search)
