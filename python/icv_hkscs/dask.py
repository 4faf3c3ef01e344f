"""The codec on every worker of a Dask ``distributed`` cluster.

``import icv_hkscs`` registers the codec "big5hkscs2008" in the process that
imports it.  The workers of a cluster are other processes, often on other
machines: there ``data.decode("big5hkscs2008")`` raises
``LookupError: unknown encoding: big5hkscs2008`` unless the worker imports
the package as well.  The worker plugin here does that on every worker,
those running now and those that join later (the scheduler hands its
plugins to every new or restarted worker)::

    from dask.distributed import Client
    from icv_hkscs.dask import register_on_workers

    client = Client("tcp://scheduler:8786")
    register_on_workers(client)
    # tasks may now use "big5hkscs2008" (bytes.decode, open(..., encoding=),
    # dask.bag.read_text(..., encoding=), pandas.read_csv(..., encoding=))

Every worker needs the package installed where its Python finds it, with
its loader library (the self-contained wheel, or the Debian package).  The
plugin's setup decodes a probe on each worker, so a worker that cannot load
the library makes ``register_on_workers`` raise that worker's error at once,
not a task fail later.

This module is importable without Dask: the plugin then derives from
``object`` (and cannot be registered, as there is no cluster to register it
with).  For workers started by hand, ``dask-worker --preload icv_hkscs``
registers the codec too.
"""

import codecs

from ._codec import NAME

try:
    from distributed.diagnostics.plugin import WorkerPlugin as _Base
except ImportError:  # no Dask: the class stays usable as a plain object
    _Base = object

__all__ = ["CodecPlugin", "register_on_workers", "PLUGIN_NAME"]

# One registration per cluster: registering again replaces it.
PLUGIN_NAME = "icv-hkscs-codec"

# A Big5 probe and what it decodes to: ASCII, a common character and an
# HKSCS character beyond U+FFFF.
_PROBE = (b"A\xa4\x40\x88\x45", "A\u4e00\U0002010c")


class CodecPlugin(_Base):
    """Worker plugin: imports icv_hkscs on the worker (which registers the
    codec) and checks that the codec decodes there."""

    name = PLUGIN_NAME

    def setup(self, worker=None):
        import icv_hkscs  # noqa: F401  (registers the codec in this process)
        data, text = _PROBE
        got = codecs.decode(data, NAME)
        if got != text:
            raise RuntimeError("icv_hkscs on worker %s decodes %r to %r, not %r"
                               % (getattr(worker, "address", "?"), data, got, text))


def register_on_workers(client):
    """Registers the codec on every worker of the client's cluster, now and
    for workers that join later.  Returns the workers' answers ({address:
    {"status": "OK"}}); a worker whose setup fails makes it raise that
    worker's exception."""
    if _Base is object:
        raise ImportError("icv_hkscs.dask.register_on_workers needs Dask's distributed package")
    return client.register_worker_plugin(CodecPlugin(), name=PLUGIN_NAME)
