// The paths a program's build hands it (skyloom_path_definitions in
// cmake/Skyloom.cmake), included before each of its sources. Each name the
// target was given stands for one of these constants, defined in a generated
// source of the program, rather than for a literal path: the program's other
// objects stay the same wherever the tree lies.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
extern const char skyloom_source_dir[];
extern const char skyloom_binary_dir[];
extern const char skyloom_orx_bayer_bundle[];
extern const char skyloom_ffmpeg_module[];
#ifdef __cplusplus
}
#endif
