// A check box with its label. "disabled" refuses changes but keeps the box focusable
// (aria-disabled, not the disabled attribute): a box that is busy while its own change runs keeps
// the keyboard focus, so Space can toggle it again once the change is done.
export function Checkbox({ checked, onChange, disabled = false, children }) {
  return (
    <label className={`check${disabled ? ' disabled' : ''}`}>
      <input
        type="checkbox"
        checked={checked}
        aria-disabled={disabled || undefined}
        onChange={(e) => {
          if (!disabled) onChange(e.target.checked);
        }}
      />
      <span className="check-box" aria-hidden="true">
        <svg viewBox="0 0 16 16" width="16" height="16">
          <path d="M4 8.2l2.6 2.6L12 5.4" />
        </svg>
      </span>
      {children}
    </label>
  );
}
