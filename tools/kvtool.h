#pragma once

// Each verb gets the arguments after its name and returns the exit code.
int kvtoolFtp(int argc, char* argv[]);
int kvtoolCmd(int argc, char* argv[]);
int kvtoolPack(int argc, char* argv[]);
int kvtoolCheck(int argc, char* argv[]);
int kvtoolSend(int argc, char* argv[]);
int kvtoolRecv(int argc, char* argv[]);
