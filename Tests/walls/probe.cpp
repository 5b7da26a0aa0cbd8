// Compiled as a file of one subsystem; WALL_PROBE_HEADER names the one header
// it includes. The wall test expects some of these to fail to compile.
#include WALL_PROBE_HEADER
