export const moduleText = 'imported';
