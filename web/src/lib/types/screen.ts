// The screens of the page.

export type Screen =
  | 'home'
  | 'login'
  | 'pick'
  | 'progress'
  | 'camera'
  | 'backup'
  | 'raws'
  | 'footage'
  | 'look'
  | 'settings';
