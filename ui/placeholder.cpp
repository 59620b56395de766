namespace relay { void uiPlaceholder() {} }
