import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

export interface DropdownOption {
  value: string;
  label: string;
}

interface DropdownProps {
  /** Id of the element that names the drop-down (its field label). */
  labelledBy: string;
  value: string;
  options: DropdownOption[];
  onChange: (value: string) => void;
  disabled?: boolean;
}

/** Where the open list stands: fixed to the window, below or above the button. */
interface Place {
  left: number;
  width: number;
  top?: number;
  bottom?: number;
  maxHeight: number;
}

const GAP = 4;
const MARGIN = 8;
const TALLEST = 320;
/** Below this much room under the button the list opens upwards when there is more room above. */
const ENOUGH_BELOW = 200;
const PAGE = 8;
const TYPE_AHEAD_MS = 700;
/** How long the pointer rests on a button whose label is cut before the whole label shows. */
export const TIP_DELAY_MS = 600;

let nextId = 0;

/** Places the list so that it stays inside the window. */
export function placeList(button: DOMRect, windowHeight: number): Place {
  const below = windowHeight - button.bottom - GAP - MARGIN;
  const above = button.top - GAP - MARGIN;
  const base = { left: button.left, width: button.width };
  if (below >= ENOUGH_BELOW || below >= above) {
    return { ...base, top: button.bottom + GAP, maxHeight: Math.max(0, Math.min(TALLEST, below)) };
  }
  return { ...base, bottom: windowHeight - button.top + GAP, maxHeight: Math.max(0, Math.min(TALLEST, above)) };
}

/**
 * The index type-ahead leads to: the next option (after `from`, wrapping)
 * whose label starts with the typed text; a run of one repeated letter
 * steps through the options starting with that letter.
 */
export function typeAheadMatch(labels: string[], typed: string, from: number): number {
  if (typed === '' || labels.length === 0) return -1;
  const lower = typed.toLowerCase();
  const repeated = [...lower].every((c) => c === lower[0]);
  const wanted = repeated ? lower[0] : lower;
  // A longer prefix may still fit the current option; one letter moves on.
  const start = repeated ? from + 1 : from;
  for (let i = 0; i < labels.length; i++) {
    const at = (((start + i) % labels.length) + labels.length) % labels.length;
    if (labels[at].toLowerCase().startsWith(wanted)) return at;
  }
  return -1;
}

/**
 * A drop-down drawn in the page's own style: a button the size of the
 * other fields, and a list that stays inside the window and scrolls when
 * long. Keyboard: arrows, Home, End, Page Up/Down, Enter or Space to
 * choose, Escape to close, and typing to jump to an option.
 */
export function Dropdown({ labelledBy, value, options, onChange, disabled }: DropdownProps) {
  const [id] = useState(() => `dropdown-${++nextId}`);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const [place, setPlace] = useState<Place | null>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const valueRef = useRef<HTMLSpanElement>(null);
  // The whole label of a cut choice, drawn by the page under the button
  // while the pointer rests on it. Not the engine's title tooltip: the web
  // view keeps that one from where the pointer last moved, so it would pop
  // up over the list opened by a click that did not move the pointer.
  const [tip, setTip] = useState(false);
  const tipTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const hideTip = () => {
    if (tipTimer.current !== null) clearTimeout(tipTimer.current);
    tipTimer.current = null;
    setTip(false);
  };
  const restTip = () => {
    hideTip();
    if (open || disabled) return;
    tipTimer.current = setTimeout(() => {
      tipTimer.current = null;
      const v = valueRef.current;
      if (v && v.scrollWidth > v.clientWidth) setTip(true);
    }, TIP_DELAY_MS);
  };
  useEffect(() => () => {
    if (tipTimer.current !== null) clearTimeout(tipTimer.current);
  }, []);
  const typed = useRef({ text: '', at: 0 });
  // Where the pointer was last seen over the open list. The engine also
  // sends mouse moves when the list scrolls under a pointer that stands
  // still; only a pointer that has really moved picks the active option.
  const pointer = useRef<{ x: number; y: number } | null>(null);
  const pointerMoved = (e: MouseEvent): boolean => {
    const last = pointer.current;
    pointer.current = { x: e.clientX, y: e.clientY };
    return last !== null && (last.x !== e.clientX || last.y !== e.clientY);
  };

  const selected = options.findIndex((o) => o.value === value);
  const shown = selected >= 0 ? options[selected].label : '';
  const labels = options.map((o) => o.label);

  const measure = () => {
    const b = buttonRef.current;
    if (b) setPlace(placeList(b.getBoundingClientRect(), window.innerHeight));
  };

  const openList = (at: number) => {
    hideTip();
    if (disabled || options.length === 0) return;
    measure();
    pointer.current = null;
    setActive(Math.max(0, Math.min(options.length - 1, at)));
    setOpen(true);
  };

  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) buttonRef.current?.focus();
  };

  const choose = (index: number) => {
    const option = options[index];
    close(true);
    if (option && option.value !== value) onChange(option.value);
  };

  const typeAhead = (key: string, from: number): number => {
    const now = Date.now();
    const t = typed.current;
    t.text = now - t.at > TYPE_AHEAD_MS ? key : t.text + key;
    t.at = now;
    return typeAheadMatch(labels, t.text, from);
  };

  // The list opens with the focus on it; it follows the window while open.
  useLayoutEffect(() => {
    if (!open) return;
    listRef.current?.focus({ preventScroll: true });
    const follow = () => measure();
    window.addEventListener('resize', follow);
    document.addEventListener('scroll', follow, true);
    return () => {
      window.removeEventListener('resize', follow);
      document.removeEventListener('scroll', follow, true);
    };
  }, [open]);

  // The active option is kept wholly in the list's view (the list is the
  // options' offset parent: it is positioned).
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!open || active < 0 || !list) return;
    const el = list.children[active] as HTMLElement | undefined;
    if (!el) return;
    const pad = 4;
    if (el.offsetTop - pad < list.scrollTop) {
      list.scrollTop = Math.max(0, el.offsetTop - pad);
    } else if (el.offsetTop + el.offsetHeight + pad > list.scrollTop + list.clientHeight) {
      list.scrollTop = el.offsetTop + el.offsetHeight + pad - list.clientHeight;
    }
  }, [open, active, place]);

  const onButtonKey = (e: KeyboardEvent) => {
    hideTip();
    const from = selected >= 0 ? selected : 0;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp' || e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      openList(from);
    } else if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      // As a closed system drop-down does: typing changes the choice.
      const at = typeAhead(e.key, from);
      if (at >= 0 && options[at].value !== value) onChange(options[at].value);
    }
  };

  const onListKey = (e: KeyboardEvent) => {
    const last = options.length - 1;
    const move = (to: number) => {
      e.preventDefault();
      setActive(Math.max(0, Math.min(last, to)));
    };
    switch (e.key) {
      case 'ArrowDown':
        return move(active + 1);
      case 'ArrowUp':
        return move(active - 1);
      case 'Home':
        return move(0);
      case 'End':
        return move(last);
      case 'PageDown':
        return move(active + PAGE);
      case 'PageUp':
        return move(active - PAGE);
      case 'Enter':
      case ' ':
        e.preventDefault();
        return choose(active);
      case 'Escape':
        e.preventDefault();
        e.stopPropagation();
        return close(true);
      case 'Tab':
        // Tab leaves the list as it is and goes on from the button.
        return close(false);
      default:
        if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
          e.preventDefault();
          const at = typeAhead(e.key, active);
          if (at >= 0) setActive(at);
        }
    }
  };

  const style = place
    ? {
        left: `${place.left}px`,
        width: `${place.width}px`,
        maxHeight: `${place.maxHeight}px`,
        ...(place.top !== undefined ? { top: `${place.top}px` } : { bottom: `${place.bottom}px` }),
      }
    : undefined;

  return (
    <div class={`dropdown${open ? ' is-open' : ''}`}>
      <button
        ref={buttonRef}
        type="button"
        class="dropdown-button"
        id={`${id}-button`}
        value={value}
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={`${id}-list`}
        aria-labelledby={`${labelledBy} ${id}-button`}
        // While the list is open, pressing the button must not take the
        // focus from the list (which would close it before the click).
        onMouseDown={(e) => {
          hideTip();
          if (open) e.preventDefault();
        }}
        onMouseEnter={restTip}
        onMouseLeave={hideTip}
        onClick={() => (open ? close(true) : openList(selected >= 0 ? selected : 0))}
        onKeyDown={onButtonKey}
      >
        <span class="dropdown-value" ref={valueRef}>
          {shown}
        </span>
        <svg class="chevron" viewBox="0 0 12 12" aria-hidden="true">
          <path d="M2.5 4.5 6 8l3.5-3.5" />
        </svg>
      </button>
      {tip && !open && (
        <span class="dropdown-tip" role="tooltip">
          {shown}
        </span>
      )}
      <ul
        ref={listRef}
        id={`${id}-list`}
        class="dropdown-list"
        role="listbox"
        tabIndex={-1}
        hidden={!open}
        aria-labelledby={labelledBy}
        aria-activedescendant={open && active >= 0 ? `${id}-option-${active}` : undefined}
        style={style}
        onKeyDown={onListKey}
        onBlur={(e) => {
          // Focus leaving the list (a click elsewhere, Tab) closes it.
          if (!open) return;
          const to = e.relatedTarget as Node | null;
          if (to && (to === buttonRef.current || listRef.current?.contains(to))) return;
          setOpen(false);
        }}
      >
        {options.map((o, i) => (
          <li
            key={o.value}
            id={`${id}-option-${i}`}
            role="option"
            data-value={o.value}
            aria-selected={i === selected}
            class={`dropdown-option${i === active ? ' is-active' : ''}${i === selected ? ' is-selected' : ''}`}
            onMouseDown={(e) => e.preventDefault()}
            onMouseMove={(e) => {
              if (pointerMoved(e) && i !== active) setActive(i);
            }}
            onClick={() => choose(i)}
          >
            {o.label}
          </li>
        ))}
      </ul>
    </div>
  );
}
