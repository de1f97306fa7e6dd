export function Checkbox({ checked, onChange, disabled = false, children }) {
  return (
    <label className={`check${disabled ? ' disabled' : ''}`}>
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span className="check-box" aria-hidden="true">
        <svg viewBox="0 0 16 16" width="16" height="16">
          <path d="M4 8.2l2.6 2.6L12 5.4" />
        </svg>
      </span>
      {children}
    </label>
  );
}
