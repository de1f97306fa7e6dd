// The word for this machine in sentences ("This computer is protected"). Every successful status
// reply sets it; it starts, and falls back, as "computer".
let word = 'computer';

export function computerWord() {
  return word;
}

export function setComputerWord(name) {
  word = typeof name === 'string' && name !== '' ? name : 'computer';
}
