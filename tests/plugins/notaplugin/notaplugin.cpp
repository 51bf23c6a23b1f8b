// A plain shared library: loadable by the dynamic loader, but without Qt plug-in metadata.
extern "C" __attribute__((visibility("default"))) int kabustest_not_a_plugin()
{
    return 42;
}
