#pragma once

#include "AppWebMenu.h"

class TIWButton;
class TIWEdit;
class TIWLabel;

// The login page: a user name, a password and two buttons that do nothing.
class TLogin : public TMenuForm
{
public:
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TIWLabel* IWLabel1 = nullptr;
  TIWLabel* IWLabel2 = nullptr;
  TIWEdit* edtID = nullptr;
  TIWEdit* edtPwd = nullptr;
  TIWButton* btnOK = nullptr;
  TIWButton* btnCancel = nullptr;
};

// Module initialiser: registers the page's address.
void AppWebLoginInitialization();
