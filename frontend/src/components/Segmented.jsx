// A segmented switch: one pressed button among a few, on a sliding highlight.
import { SlideHighlight } from './SlideHighlight.jsx';

export function Segmented({ label, options, value, onChange }) {
  return (
    <div className="seg" role="group" aria-label={label}>
      <SlideHighlight />
      {options.map((option) => (
        <button
          type="button"
          key={option.value}
          aria-pressed={option.value === value}
          onClick={() => onChange(option.value)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}

export function RangeSwitch({ value, onChange, options }) {
  return (
    <Segmented
      label="Time range"
      value={value}
      onChange={onChange}
      options={options.map((range) => ({ value: range.hours, label: range.label }))}
    />
  );
}
