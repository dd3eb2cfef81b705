#pragma once

#include "AppWebMenu.h"

class TIWLabel;

class TMainPage : public TMenuForm
{
public:
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TIWLabel* IWLabel1 = nullptr;
};

// Module initialiser: registers the page's address and makes it the main page.
void AppWebMainInitialization();
