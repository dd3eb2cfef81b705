/*
 * Declares the About page: a TMenuForm subclass holding one label pointer, null until set, with
 * one shared class description.
 */
#pragma once

#include "AppWebMenu.h"

class TIWLabel;

class TAbout : public TMenuForm
{
public:
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TIWLabel* IWLabel1 = nullptr;
};

// Module initialiser: registers the page's address.
void AppWebAboutInitialization();
