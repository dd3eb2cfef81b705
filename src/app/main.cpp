#include "Application.h"
#include "runner/Start.h"

int main(int argc, char** argv)
{
  RegisterApplication();
  return TIWStart::Execute(true, argc, argv);
}
