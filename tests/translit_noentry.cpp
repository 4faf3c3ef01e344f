// A library at the transliteration path that lacks the entry
// "transliterate": the module must load it, find no entry, and unload it.

extern "C" int translit_noentry_marker(void) { return 1; }
