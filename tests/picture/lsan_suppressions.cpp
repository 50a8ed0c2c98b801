// LeakSanitizer's built-in suppressions for the picture tests: fontconfig,
// which librsvg's text layout loads through pango, keeps its caches for the
// life of the process and frees them at no point a test reaches. Nothing of
// ours is suppressed. (LeakSanitizer calls this hook itself; other builds
// never do.)
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
