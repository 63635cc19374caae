#pragma once
// Whether the machine has a GPU to draw with, decided before the window system starts.
#include <string>

namespace ovelin::app {

// True when `dir` holds a DRM render node ("renderD128"), through which Mesa and the GPU makers'
// OpenGL drivers reach a GPU. Without one, OpenGL on Linux is Mesa's software rasteriser (a
// virtual machine, a remote or headless X server).
bool renderNodePresent(const std::string& dir = "/dev/dri");

}  // namespace ovelin::app
