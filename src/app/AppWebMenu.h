#pragma once

#include "pages/AppForm.h"

class TIWText;

// The base page: the page-level settings every page shares and the menu bar,
// filled once per page object from the session's agent.
class TMenuForm : public TIWAppForm
{
public:
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // OnCreate: builds the menu for the page's own (most derived) class.
  void IWAppFormCreate(TObject* Sender);

  TIWText* menuBar = nullptr;
};
