#pragma once
// Windows: the address functions come from Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
